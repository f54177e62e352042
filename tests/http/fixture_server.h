// A loopback HTTP/1.1 server for tests of outbound HTTP: it records every
// request (method, target, headers, body) and answers each with the next
// scripted response, written in parts exactly as scripted, so that tests can
// replay recorded event streams and control how the bytes arrive.
//
// Every connection carries one request and gets "connection: close". The
// server runs on its own threads; all methods are thread-safe. Waits are
// bounded (a test that goes wrong fails instead of hanging).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::fixture {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, arrival order
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Body parts; each goes out with its own write, in order.
  std::vector<std::string> parts;
  // Chunked transfer encoding; otherwise the body is delimited by
  // content-length (kClose: by closing the connection).
  enum class Framing { Chunked, ContentLength, Close };
  Framing framing = Framing::Chunked;
  // After the last part: finish the body and close, or keep the connection
  // open (body unfinished) until the client goes away.
  bool hold_open = false;
  // Before writing part i for each i listed here, wait for one release().
  std::vector<size_t> gates;
  // Write nothing at all (not even the head) and wait for the client to go.
  bool silent = false;
  // With Framing::ContentLength: announce this length instead of the real
  // one (a longer one makes the body end early).
  std::optional<size_t> declared_length;
  // The parts are written this many times over, in order (a large body from
  // a small script); gates apply to the first round only.
  size_t repeat = 1;

  // 200 with content-type text/event-stream and `body` as one part.
  static ScriptedResponse event_stream(std::string body);
  // 200 with content-type text/event-stream, `body` cut after every blank
  // line (LF, CRLF or CR endings) so that each event arrives in its own write.
  static ScriptedResponse event_stream_by_event(std::string_view body);
  static ScriptedResponse text(int status, std::string body,
                               std::string content_type = "application/json");
};

class FixtureServer {
 public:
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Responses are used in the order given, one per request; a request with
  // none left gets the responder's answer, or 500 "no scripted response".
  void enqueue(ScriptedResponse response);
  // Answers requests the script does not cover from what they carry (a peer
  // that serves many clients at once in no fixed order). Runs on the
  // connection's thread, so it must be thread-safe.
  void set_responder(std::function<ScriptedResponse(const RecordedRequest&)> responder);

  // Lets one gated part go out.
  void release();

  std::vector<RecordedRequest> requests() const;
  // Waits until request `index` (from 0) has arrived.
  RecordedRequest wait_request(size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the client has closed connection `index`; false on time-out.
  bool wait_client_closed(size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Reads a file of test data (tests/<dir>/...) relative to the source tree.
  static std::string read_test_file(std::string_view relative_path);

 private:
  void accept_loop();
  void serve(int fd, size_t index);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedResponse> script_;
  std::function<ScriptedResponse(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
  std::vector<bool> closed_;
  std::vector<int> open_fds_;
  size_t releases_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A free loopback port with nothing listening on it (for refused connections).
uint16_t unused_port();

}  // namespace kestrune::fixture
