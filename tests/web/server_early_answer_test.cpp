// Answers the server gives before it has read a request's body (owner
// authentication's 401, the body limit's 413, the 404 of a path no route
// claims) reach a client that is still writing that body; a body far longer
// than a closing connection drops is cut off.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "live_server.h"
#include "web/auth.h"
#include "web/extract.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::LiveServer;

namespace server_early_answer_test {

async::Task<web::Response> body_length(web::Request r) {
  co_return web::Response::text(200, std::to_string(web::read_text_body(r).size()));
}

// POST /v1/small reads bodies of up to 64 KiB; POST /v1/guarded up to 8 MiB,
// from the owner only (failures are not slowed down here).
web::Router early_answer_router() {
  web::Router guarded;
  guarded.route("/v1/guarded", web::MethodRouter().post(body_length).body_limit(8 << 20));
  guarded.route_layer(web::require_owner_auth(std::make_shared<web::BasicOwnerAuth>("owner", "pw"),
                                              std::make_shared<web::AuthFailureThrottle>(),
                                              [](std::chrono::milliseconds) -> async::Task<void> { co_return; }));
  guarded.check_before_body();
  web::Router router;
  router.route("/v1/small", web::MethodRouter().post(body_length).body_limit(64 << 10));
  router.merge(std::move(guarded));
  return router;
}

// A loopback connection with a small send buffer, so that a body of a few
// hundred KiB is still being written when the server answers its head.
class Uploader {
 public:
  explicit Uploader(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int buffer = 32 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    timeval guard{30, 0};  // a server that neither reads nor closes fails the test
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
  }
  ~Uploader() { ::close(fd_); }
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Sends `head`, then `body_bytes` bytes of body without waiting for an
  // answer; returns how many body bytes went out before the server ended
  // the connection (all of them when it did not).
  size_t upload(const std::string& head, size_t body_bytes) {
    send_all(head);
    const std::string piece(64 * 1024, 'a');
    size_t sent = 0;
    while (sent < body_bytes) {
      ssize_t n = ::send(fd_, piece.data(), std::min(piece.size(), body_bytes - sent), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("the server stopped reading");
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

  // Everything the server sent until it closed ("" after a reset).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw std::runtime_error("the server did not close");
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  void send_all(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot send the head");
    }
  }
  int fd_ = -1;
};

std::string post_head(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST(EarlyAnswers, ReachAClientStillSendingItsBodyAndALongBodyIsCut) {
  struct Case {
    const char* name;
    std::string path;
    const char* status_line;
  };
  const Case cases[] = {
      {"no credentials", "/v1/guarded", "HTTP/1.1 401 "},
      {"over the body limit", "/v1/small", "HTTP/1.1 413 "},
      {"a path no route claims", "/v1/nowhere", "HTTP/1.1 404 "},
  };
  // The drain's time bound lies beyond any machine's pace: a slow client
  // must still read the answer, and only the byte bound cuts a long body.
  web::ConnectionLimits limits;
  limits.linger_time = std::chrono::hours(1);
  LiveServer server(early_answer_router(), "127.0.0.1", limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 MiB body sent whole, without waiting for "100 Continue": the
    // client then reads the answer, every time.
    constexpr size_t kBody = 1 << 20;
    for (int i = 0; i < 50; ++i) {
      Uploader client(server.port());
      const size_t sent = client.upload(post_head(c.path, kBody), kBody);
      const std::string answer = client.read_to_end();
      const bool answered = sent == kBody && answer.rfind(c.status_line, 0) == 0;
      EXPECT_TRUE(answered) << "try " << i << ": " << sent << " bytes of the body sent, then read \""
                            << answer.substr(0, answer.find('\r')) << "\"";
      if (!answered) break;
    }
    // A body far beyond the bytes a closing connection drops: the connection
    // ends long before it is all sent.
    constexpr size_t kHuge = size_t{256} << 20;
    Uploader client(server.port());
    EXPECT_LT(client.upload(post_head(c.path, kHuge), kHuge), kHuge);
  }
}

}  // namespace server_early_answer_test
