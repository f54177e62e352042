// The system's outbound HTTP client, for coroutines.
//
// One request per `send`: it completes once the response head has arrived;
// the body is then read piece by piece, as the peer delivers it, through the
// returned `Response`. Transfers run on libcurl inside one shared worker
// thread, so no caller's thread ever waits on the network.
//
// Built-in rules, whatever the caller asks: only http and https URLs (also
// for redirects); TLS peer and host verification on; proxies from the usual
// environment variables (http_proxy, https_proxy, all_proxy, no_proxy and
// their upper-case forms except HTTP_PROXY); header names must be tokens and
// header values may not hold CR, LF or other control bytes except tab. A
// request that carries a sensitive header never follows redirects, so the
// secret cannot travel to another host.
//
// Cancellation: `send` and `Response::next_chunk` honour Asio per-operation
// cancellation (a cancelled wait completes with `operation_aborted` and
// aborts the transfer); `Response::abort` may be called from any thread; and
// destroying an unfinished `Response` (or the coroutine awaiting `send`)
// aborts the transfer at once.
//
// Thread safety: a `Client` may be used by any number of coroutines at once.
// A `Response` is read by one coroutine at a time; `abort` is safe anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"

namespace kestrune::http {

using async::Task;

// Settings of one client. The defaults are the client's default settings:
// no time-out of its own, redirects followed up to 10 times, no user agent.
struct ClientOptions {
  // Bound on establishing a connection (name resolution, TCP, TLS);
  // absent: libcurl's own bound of 300 s.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Bound on the whole exchange, body included; absent: none.
  std::optional<std::chrono::milliseconds> timeout{};
  // Bound on silence: the longest the peer may go without sending a byte
  // (see Request::idle_timeout); absent: none. Requests may set their own.
  std::optional<std::chrono::milliseconds> idle_timeout{};
  // 0 returns redirect responses to the caller as they are.
  int max_redirects = 10;
  // Sent as user-agent on every request when not empty.
  std::string user_agent{};
  // false turns certificate and host name checks off (an owner's explicit
  // switch for a local test server only).
  bool verify_tls = true;
};

struct Header {
  std::string name;   // responses: lower case
  std::string value;
  // A secret: never shown in errors or logs, and redirects are not followed.
  bool sensitive = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bound on the whole exchange; overrides ClientOptions::timeout.
  std::optional<std::chrono::milliseconds> timeout;
  // Bound on silence; overrides ClientOptions::idle_timeout. The exchange
  // fails (HttpError, is_stalled) once this long has passed without a byte
  // of the response, or of the request body going out, from the start of
  // the exchange to the end of the body. Time during which a slow reader
  // holds the transfer back does not count.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

// A failure of the client. Display texts name the kind of failure, the URL
// (without user information, query or fragment) when there is one, and the
// detail: "error sending request for url (https://h/v1/x): Could not resolve
// host: h". Cancellation is not an HttpError: it is reported as
// boost::system::system_error with boost::asio::error::operation_aborted.
class HttpError : public types::Error {
 public:
  enum class Kind {
    Builder,  // the request cannot be made: URL, scheme, method or header refused
    Request,  // no response: connection, name resolution, TLS, time-out
    Body,     // the response body could not be read to its end
  };
  HttpError(Kind kind, std::string display, std::string detail, bool timed_out = false, bool stalled = false,
            bool connect_failed = false);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // A time-out: of the whole exchange, or of silence (then also is_stalled).
  bool is_timeout() const { return timed_out_; }
  // The peer stayed silent longer than the idle time-out.
  bool is_stalled() const { return stalled_; }
  // No connection could be made (refused, unreachable); a time-out is not one.
  bool is_connect_failure() const { return connect_failed_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
  std::string detail_;
  bool timed_out_;
  bool stalled_;
  bool connect_failed_;
};

class Engine;
struct Transfer;

// The response to one request: its head, and its body as a stream.
class Response {
 public:
  // An empty response holding no transfer (a placeholder to assign to).
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // aborts the transfer when the body was not read to its end

  uint16_t status() const;
  // "404 Not Found"
  std::string status_text() const;
  // The final response's header fields in arrival order, names in lower case.
  const std::vector<Header>& headers() const;
  // The first value of the header `name` (any case), if present.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body in arrival order; nothing once the body has
  // ended. Throws HttpError (Body) when the transfer fails, and
  // system_error(operation_aborted) once aborted or cancelled.
  Task<std::optional<std::string>> next_chunk();

  // The rest of the body as one text.
  Task<std::string> read_to_string();

  // Stops the transfer and releases its connection. Safe from any thread,
  // any number of times.
  void abort();

 private:
  friend class Client;
  Response(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Sends `request` and completes when the response head has arrived, with
  // any status. Throws HttpError (Builder or Request) when there is no
  // response.
  Task<Response> send(Request request) const;

 private:
  // The shared transfer engine (libcurl and its worker thread), taken on the
  // first send so a client that never sends loads neither.
  std::shared_ptr<Engine> engine() const;

  ClientOptions options_;
  mutable std::mutex engine_mu_;
  mutable std::shared_ptr<Engine> engine_;
};

// `url` for error texts and logs: scheme, host, port and path only.
std::string display_url(std::string_view url);

}  // namespace kestrune::http
