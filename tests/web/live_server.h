// A Router served on a loopback port for the length of a test, and two ways
// to talk to it: the curl program and a raw socket.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/cancellation.h"
#include "async/task.h"
#include "web/router.h"
#include "web/server.h"

namespace kestrune::testing_web {

class LiveServer {
 public:
  explicit LiveServer(web::Router router, const std::string& address = "127.0.0.1", web::ConnectionLimits limits = {});
  ~LiveServer();
  uint16_t port() const { return server_->port(); }
  const web::HttpServer& server() const { return *server_; }
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<web::HttpServer> server_;
  async::CancellationToken stop_;
  async::JoinHandle<void> task_;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;  // first value or ""
  size_t count(const std::string& name) const;
};

// Runs curl with `args` (the URL among them) and reads its -i output; an
// interim 100 Continue is skipped.
HttpReply curl(const std::vector<std::string>& args);

// More bytes than a loopback connection holds on their way when its client
// (with a small receive buffer) reads none of them: the kernel's largest
// send buffer (/proc/sys/net/ipv4/tcp_wmem), and 2 MiB more.
size_t more_than_a_connection_holds();

// A blocking loopback connection; reads time out after 10 s (a test that
// goes wrong fails instead of hanging).
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  // With a receive buffer of about `receive_buffer` bytes (the kernel's
  // least, some 4 KiB, for a small one): a client that does not read soon
  // holds up the server's writing.
  RawClient(uint16_t port, int receive_buffer);
  ~RawClient();
  // "127.0.0.1:PORT": the client as the server names it.
  std::string local_endpoint() const;
  void send(const std::string& bytes);
  // At most `most` bytes, as soon as any came ("" once the server closed).
  std::string read_some(size_t most);
  // Everything until the server ends the connection (a reset included).
  std::string read_to_end();
  // Bytes that came and are not read yet.
  size_t pending() const;
  // Reads one whole response (content-length or chunked, or until close).
  HttpReply read_response(bool head = false);
  // Reads until `needle` has arrived; returns everything read so far.
  std::string read_until(const std::string& needle);
  // True when the server closed the connection (reads end of stream).
  bool closed_by_peer();
  void close();

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kestrune::testing_web
