// The API's own request and response records: what handlers, layers and the
// router see. The Beast server (web/server.h) converts to and from them, so
// handlers and their tests never touch Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/cancellation.h"
#include "async/channel.h"
#include "async/task.h"
#include "types/json.h"

namespace kestrune::web {

// Header fields in arrival order. Names compare without regard to ASCII
// case; values are kept as their bytes.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  size_t count(std::string_view name) const;
  bool contains(std::string_view name) const { return count(name) > 0; }

  // Adds one more field (an existing one of the same name stays).
  void add(std::string name, std::string value);
  // Replaces every field of `name` with this one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool header_name_equals(std::string_view a, std::string_view b);

// The connection a request came on, as a layer may speak of it to the server
// (web/server.h). Thread-safe.
class ConnectionPlace {
 public:
  // While `yielded`, the connection holds no place the owner needs: at the
  // server's connection cap it may be closed (its request dropped) to make
  // room for a new one, as a connection waiting on its client may.
  virtual void yield_place(bool yielded) = 0;

 protected:
  ~ConnectionPlace() = default;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string path;    // the request target's path, still percent-encoded
  std::string query;   // after "?", still encoded; empty without one
  Headers headers;
  std::string body;
  // The body was longer than the route's limit and was not read; whole-body
  // readers answer 413 (web/extract.h).
  bool body_too_large = false;
  // The body is not read yet: the server passes the head of a request to a
  // route that checks before the body (Router::check_before_body) through
  // the router first. Every layer sees it as usual; where the handler would
  // run the router answers 100 instead, and the server then reads the body
  // and handles the whole request. Any other answer goes out as it is and
  // the connection closes with the body unread.
  bool body_withheld = false;

  // The connection the request came on, set by the server (empty and 0 for
  // requests made in-process): the client's IP address, and the local
  // address and port it reached. IPv4 clients of an IPv6 socket appear in
  // dotted form.
  std::string peer_address;
  std::string local_address;
  uint16_t local_port = 0;

  // Set by the router: the route's path captures, raw (percent-encoded), in
  // pattern order. Read them through path_param (web/extract.h).
  std::vector<std::pair<std::string, std::string>> captures;
  // Set by owner authentication: the verified owner's user name.
  std::optional<std::string> authenticated_owner;
  // Set by the server (empty for requests made in-process); see
  // YieldedPlace.
  std::weak_ptr<ConnectionPlace> connection;

  // "/path?query" as received.
  std::string target() const;
};

// While it lives, the connection of `request` yields its place
// (ConnectionPlace::yield_place): for a wait that only delays an answer the
// client is not owed, such as a refusal waiting out the failed-login delay.
// Does nothing for a request made in-process.
class YieldedPlace {
 public:
  explicit YieldedPlace(const Request& request);
  ~YieldedPlace();
  YieldedPlace(const YieldedPlace&) = delete;
  YieldedPlace& operator=(const YieldedPlace&) = delete;

 private:
  std::weak_ptr<ConnectionPlace> connection_;
};

// A chunked response body: each item the producer sends goes out as one
// chunk, flushed at once; the body ends when every sender is gone. Dropping
// the stream (the client left, or the response was a HEAD) closes the
// channel and aborts the producer task it owns.
//
// A producer that can end its body in good order before its natural end
// (an event stream's closing event when the server stops) is built with a
// `close_early` token: cancelling it asks the producer to send its closing
// items and end. The server cancels it when it stops; without one, the
// stream is cut off.
class BodyStream {
 public:
  BodyStream(async::Receiver<std::string> chunks, async::JoinHandle<void> producer);
  BodyStream(async::Receiver<std::string> chunks, async::JoinHandle<void> producer,
             async::CancellationToken close_early);
  BodyStream(BodyStream&&) noexcept = default;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  async::Receiver<std::string>& chunks() { return chunks_; }
  const std::optional<async::CancellationToken>& close_early() const { return close_early_; }

 private:
  async::Receiver<std::string> chunks_;
  async::JoinHandle<void> producer_;
  std::optional<async::CancellationToken> close_early_;
};

struct Response {
  uint16_t status = 200;
  Headers headers;
  std::string body;
  // When present the body is streamed (chunked) and `body` is ignored.
  std::optional<BodyStream> stream;

  // `body` with the given content type.
  static Response text(uint16_t status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // Compact JSON with content type "application/json".
  static Response json(uint16_t status, const types::Json& value);
  // No body, no content type.
  static Response empty(uint16_t status);
};

}  // namespace kestrune::web
