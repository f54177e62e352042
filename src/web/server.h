// The HTTP/1.1 server that puts a Router on the network (Boost.Beast behind
// a pimpl; nothing of Beast or Asio's sockets leaks out).
//
//   auto server = HttpServer::bind(rt.executor(), "127.0.0.1", 7600);
//   co_await server->serve(router, stop_token);
//
// Per connection: keep-alive; each request's body is read under the limit of
// the route its path matches (Router::body_limit_for): a longer body is not
// read, the request goes on marked body_too_large (whole-body readers answer
// 413) and the connection closes after the answer. On a route that checks
// before the body (Router::check_before_body), and for a path no route
// claims, the head first goes through the router with the body withheld: an
// answer there (401 without credentials, the fallback's 404) goes out at
// once and the connection closes with the body unread. A connection that
// closes with a body unread shuts its sending side and reads and drops what
// the client still sends, for at most `linger_time` and `linger_bytes` (1 s,
// 4 MiB), so that a client still writing reads the answer rather than a
// reset; a longer body is cut off.
// "Expect: 100-continue" is honoured, after that check. While a handler
// runs, the connection watches its socket: a client that goes away aborts
// the handler (its waits throw operation_aborted). Streamed bodies go out
// chunked, one chunk per item, each flushed at once; a client that goes away
// drops the stream. The only transfer coding read is `chunked` alone: any
// other is answered 501, a chunked body whose framing does not parse 400,
// and the connection closes (draining, as above).
//
// Slow or stuck clients are cut off by the connection limits below: a head
// larger than `header_bytes` is answered 431 and the connection closed; a
// connection that sends nothing between requests for `idle`, takes longer
// than `header_time` for a head once its first byte came, or longer than
// `body_time` for a body, is closed without an answer; one whose client
// takes nothing of an answer (or of a streamed chunk) for `write_time` is
// closed, and its stream dropped as when the client leaves. What a client
// takes is read off the socket's send queue, which shrinks with every
// piece it takes, however slowly it reads.
//
// At most `max_connections` connections are open at once, so that many
// clients (or many idle sockets of one) cannot take every file descriptor.
// A connection beyond the cap takes the place of the one that has gone the
// longest without progress among those that hold no place the owner needs:
// waiting for a next request, receiving the rest of a request (head or
// body), writing an answer or a streamed chunk its client has not taken
// (what the socket takes at once is written without waiting), closing, or
// waiting out a refusal's delay (ConnectionPlace, the failed-login delay).
// Its wait counts from its last progress: the phase's start (a request's
// first byte, an answer or a chunk the socket could not take at once),
// every piece of a request body received, and every 64 KiB its client
// takes of an answer; a request's head counts from its first byte. A
// stream waiting for its producer, and a running handler, are at work: the
// new connection is closed at once when every connection is. So clients
// that send slowly, do not read their answers, or read them a trickle at a
// time cannot shut others out, while one that keeps sending keeps its
// place. New connections are accepted many in one turn, so they do not
// queue behind one another while the connections keep the threads busy.
//
// When the server stops it accepts no more connections and closes the idle
// ones; streamed bodies that can end in good order (BodyStream's
// `close_early`) get a short while to send their closing items; every other
// connection is aborted (requests in progress are not waited for).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/cancellation.h"
#include "web/router.h"

namespace kestrune::web {

struct ConnectionLimits {
  size_t header_bytes = 64 * 1024;  // request line and header fields
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::chrono::milliseconds header_time{std::chrono::seconds(30)};
  std::chrono::milliseconds body_time{std::chrono::seconds(120)};
  // 0: default_connection_cap(descriptor_limit()) when the server binds.
  size_t max_connections = 0;
  // How long, and for how many bytes at most, a connection that answered
  // without reading a whole request goes on reading (and dropping) what the
  // client still sends before it closes.
  std::chrono::milliseconds linger_time{std::chrono::seconds(1)};
  size_t linger_bytes = 4 << 20;
  // How long a connection writing an answer (or a chunk of a streamed body)
  // may go without its client taking any of it before it is closed: a live
  // reader takes some within moments, a client that stopped reading holds
  // its connection, and a streamed turn's reply, for no longer than this.
  // Looked at every second (a quarter of a shorter write time).
  std::chrono::milliseconds write_time{std::chrono::seconds(60)};
  // What the write time is measured by: the steady clock when empty. Tests
  // give a clock of their own, so that the write time passes when they say.
  std::function<std::chrono::steady_clock::time_point()> write_clock;
};

// The connections a server takes by default when the process may open
// `open_files` files: a quarter of them (at least 256, at most half) stays
// free for the store, child processes and outbound calls.
size_t default_connection_cap(uint64_t open_files);

// The process's soft limit on open files (an unlimited one as 2^20).
uint64_t descriptor_limit();

// Raises the soft limit on open files to the hard limit (a WARN when that
// fails) and returns the limit in force.
uint64_t raise_descriptor_limit();

class HttpServer {
 public:
  // Opens one listening socket on `address` (an IPv4 or IPv6 literal, no
  // brackets) and `port` (0: the system picks one). Throws std::system_error
  // carrying the operating system's code (address in use, permission, ...),
  // std::invalid_argument for an address that is no IP literal.
  static std::unique_ptr<HttpServer> bind(const async::Executor& executor, const std::string& address, uint16_t port,
                                          ConnectionLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // The bound IP address, as text ("127.0.0.1", "::1").
  std::string address() const;
  // "127.0.0.1:7600", "[::1]:7600".
  std::string local_endpoint() const;
  // The cap on open connections in force.
  size_t max_connections() const;
  // How many connections are open now.
  size_t open_connections() const;
  // How many connections wait for a request now.
  size_t idle_connections() const;
  // How many connections read a request now (its head or body, or wait for
  // the check of its head).
  size_t reading_connections() const;
  // How many connections write an answer (or a streamed chunk) now, which
  // their clients have not taken yet.
  size_t writing_connections() const;
  // The clients ("address:port", "[v6]:port") of the connections that would
  // make room for a new one at the cap, the first one first: those that
  // have gone the longest without progress.
  std::vector<std::string> clients_by_wait() const;

  // Accepts connections and answers their requests with `router` until
  // `stop` is cancelled; then closes the listening socket, lets streams end
  // in good order (at most 2 s), aborts every other connection (requests in
  // progress are not waited for) and returns. Throws what accepting fails
  // with, except the cancellation.
  async::Task<void> serve(std::shared_ptr<const Router> router, async::CancellationToken stop);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::web
