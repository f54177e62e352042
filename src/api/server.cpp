/*
 * Serves HTTP/1.1 over TCP with Boost.Beast: HttpServer binds a listening socket, and serve
 * accepts connections until a stop token fires, spawning one run_connection task per socket and
 * aborting the listed ones when it stops. Each connection loops in serve_connection: wait for a
 * first byte, read the header under a time limit, look up the route's settings by path, optionally
 * let the router judge the header before the body, read the body up to the route's limit, hand the
 * request to the router, and write the answer whole or chunked. The shared Connection carries the
 * stream and a read buffer that holds pipelined bytes between requests, so every read step goes
 * through that buffer.
 */
#include "api/server.h"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "api/executor.h"
#include "async/race.h"
#include "async/task.h"
#include "log/log.h"

namespace kestrune::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "kestrune_api::server";
// Bytes of a next request read ahead while a handler runs; beyond this the
// connection stops watching for the client's departure.
constexpr size_t kReadAheadLimit = 64 * 1024;
// How long a closing connection drains a request body it did not read, so
// the client gets the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(1);

// An address as requests carry it: IPv4 clients of an IPv6 socket in dotted
// form.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Held through shared_ptr by the serve loop, the client watcher and the writers, so it lives as
// long as whichever of them holds it last. Endpoint lookups that fail leave empty strings and port
// 0.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {
    beast::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) peer_address = address_text(peer.address());
    auto local = stream.socket().local_endpoint(ec);
    if (!ec) {
      local_address = address_text(local.address());
      local_port = local.port();
    }
  }
  // The tcp_stream expiry is what turns the idle, header, body and linger limits into read
  // failures.
  beast::tcp_stream stream;
  // Bytes read but not yet parsed, including the start of a pipelined next request, carried from
  // one request to the next.
  beast::flat_buffer buffer;
  std::string peer_address;
  std::string local_address;
  uint16_t local_port = 0;
};

bool equals_ignore_case(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

// The target is split at its first '?': "/v1/x?a=1?b" gives path "/v1/x" and query "a=1?b".
// Without a '?' the query keeps the Request default. Header fields are added one by one, so
// repeated names stay separate.
Request request_from(const http::request_header<>& header) {
  Request r;
  r.method = std::string(header.method_string());
  std::string_view target = header.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : header) r.headers.add(std::string(field.name_string()), std::string(field.value()));
  return r;
}

// Completes when the client has gone (end of stream or an error); bytes it
// sends meanwhile (a pipelined request) are kept in the buffer. Throws
// operation_aborted when cancelled.
async::Task<void> watch_client(std::shared_ptr<Connection> conn) {
  for (;;) {
    // Once the read-ahead holds 64 KiB, the watcher stops reading and sleeps on a year-long timer,
    // so from then on it ends only by cancellation.
    if (conn->buffer.size() >= kReadAheadLimit) {
      asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
      co_await idle.async_wait(asio::use_awaitable);
      continue;
    }
    beast::error_code ec;
    size_t n = co_await conn->stream.async_read_some(conn->buffer.prepare(4096),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // Whatever arrived is committed before the error is looked at, so a pipelined request stays in
    // the buffer for the next loop.
    conn->buffer.commit(n);
    // Cancellation surfaces as an exception; any other error, or the end of the stream, counts as
    // the client having gone.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
  }
}

// Runs `work` while watching the client; nothing when the client left first
// (`work` is then cancelled).
template <typename T>
async::Task<std::optional<T>> unless_client_leaves(std::shared_ptr<Connection> conn, async::Task<T> work) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = watch_client(conn);
  // wait_for_one completes when either task does and cancels the other. order[0] is the index of
  // the first to finish: 0 for the work, 1 for the watcher.
  auto [order, work_error, value, watch_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(watch), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The watcher finished first, so the client left and the work was cancelled; no value exists.
  if (order[0] == 1) co_return std::nullopt;
  if (work_error) std::rethrow_exception(work_error);
  co_return std::optional<T>(std::move(value));
}

template <typename Message>
void copy_headers(const Headers& from, Message& to) {
  // insert appends, so repeated header names from the handler are all sent.
  for (const auto& [name, value] : from.fields()) to.insert(name, value);
}

async::Task<bool> write_whole(std::shared_ptr<Connection> conn, Response response, unsigned version, bool head,
                              bool keep_alive) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  copy_headers(response.headers, out);
  out.body() = std::move(response.body);
  // For HEAD with a Content-Length set by the handler, prepare_payload is skipped so the
  // advertised length is not replaced by that of the body held here.
  if (!(head && out.has_content_length())) out.prepare_payload();
  out.keep_alive(keep_alive);
  beast::error_code ec;
  co_await http::async_write(conn->stream, out, asio::redirect_error(asio::use_awaitable, ec));
  // Returns false on a write error; callers then stop serving the connection and write nothing
  // more.
  co_return !ec;
}

async::Task<bool> write_stream(std::shared_ptr<Connection> conn, std::shared_ptr<Response> response, unsigned version,
                               bool keep_alive) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(response->status);
  copy_headers(response->headers, head);
  head.chunked(true);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  // Unlike write_whole, write failures here throw; serve_connection runs this under
  // unless_client_leaves, which rethrows them.
  co_await http::async_write_header(conn->stream, serializer, asio::use_awaitable);
  auto& chunks = response->stream->chunks();
  while (auto chunk = co_await chunks.recv()) {
    // Empty chunks are skipped because a zero-size chunk is the terminating chunk of chunked
    // encoding and would end the body early.
    if (chunk->empty()) continue;
    co_await asio::async_write(conn->stream, http::make_chunk(asio::buffer(*chunk)), asio::use_awaitable);
  }
  // recv returning nothing ends the stream. The last chunk closes the body so the connection can
  // take another request.
  co_await asio::async_write(conn->stream, http::make_chunk_last(), asio::use_awaitable);
  co_return true;
}

async::Task<void> close_connection(std::shared_ptr<Connection> conn, bool drain) {
  beast::error_code ec;
  // The send side is shut first, so the client sees the end of the answer while its remaining
  // bytes are still read.
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain) {
    // The read deadline bounds the drain to kLinger. A timeout, the end of the stream or any other
    // error ends the loop.
    conn->stream.expires_after(kLinger);
    std::array<char, 4096> scratch;
    for (;;) {
      co_await conn->stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  conn->stream.close();
}

// Answers a request that could not be read and closes the connection; the
// rest of the request is drained so the client reads the answer instead of
// a reset.
async::Task<void> refuse_request(std::shared_ptr<Connection> conn, unsigned status, std::string text) {
  Response r = Response::text(static_cast<uint16_t>(status), std::move(text));
  // Written as HTTP/1.1 without keep-alive; the close and drain follow even if the write failed.
  co_await write_whole(conn, std::move(r), 11, false, false);
  co_await close_connection(conn, true);
}

// Waits until the next request's first byte is in the buffer; false when
// the connection ended or sat idle too long.
async::Task<bool> await_first_byte(std::shared_ptr<Connection> conn, std::chrono::milliseconds idle) {
  // Pipelined bytes already in the buffer count as the first byte, so there is no wait.
  if (conn->buffer.size() > 0) co_return true;
  beast::error_code ec;
  // The idle limit covers only this wait. The expiry is cleared afterwards so it cannot cut short
  // later reads.
  conn->stream.expires_after(idle);
  size_t n = co_await conn->stream.async_read_some(conn->buffer.prepare(4096),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  conn->stream.expires_never();
  conn->buffer.commit(n);
  // A timeout, the end of the stream or a zero-byte read all end the connection.
  co_return !ec && n > 0;
}

async::Task<void> serve_connection(async::Executor executor, std::shared_ptr<const Router> router,
                                   std::shared_ptr<Connection> conn, ConnectionLimits limits) {
  for (;;) {
    if (!co_await await_first_byte(conn, limits.idle)) co_return;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.header_bytes));
    // The limit is the route's, chosen once the path is known.
    parser.body_limit(boost::none);
    beast::error_code ec;
    // The header time limit bounds only the header read; body reads get their own limit later.
    conn->stream.expires_after(limits.header_time);
    co_await http::async_read_header(conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    conn->stream.expires_never();
    if (ec) {
      // An oversized header gets 431, and a parse error in Beast's HTTP category gets 400.
      // end_of_stream and partial_message mean the client closed early; like socket errors and
      // timeouts, they end the connection without an answer.
      if (ec == http::error::header_limit) {
        co_await refuse_request(conn, 431, "Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse_request(conn, 400, "Bad Request");
      }
      co_return;
    }

    // The request fields come from the parsed header; the body is filled in only after it is read.
    Request request = request_from(parser.get());
    request.peer_address = conn->peer_address;
    request.local_address = conn->local_address;
    request.local_port = conn->local_port;
    const unsigned version = parser.get().version();
    // Settings depend on the path alone, so the body limit and the early check are chosen before
    // any body byte is read.
    const RouteSettings route = router->settings_for(request.path);
    const size_t limit = route.body_limit;
    // If parser.is_done() is already true the request has no body, so the early check is skipped
    // and the router sees the request once, whole.
    if (!parser.is_done() && route.check_before_body) {
      // The head goes through the layers first: a refusal (no credentials)
      // is answered without reading the body, and the connection closes
      // rather than taking in up to the whole limit.
      Request head = request;
      // The copy goes to the router, so request keeps its fields for the normal pass below.
      head.body_withheld = true;
      Response early = co_await router->handle(std::move(head));
      // Status 100 from the router is the signal to go on and read the body; any other answer is
      // final.
      if (early.status != 100) {
        // Any stream is dropped so the early answer is written whole, and always without
        // keep-alive.
        early.stream.reset();
        // There is no drain here: the connection closes without reading the waiting body. A failed
        // write ends the task without this close.
        if (co_await write_whole(conn, std::move(early), version, request.method == "HEAD", false)) {
          co_await close_connection(conn, false);
        }
        co_return;
      }
    }
    bool body_read = true;
    if (!parser.is_done()) {
      auto declared = parser.content_length();
      // A declared length over the limit is not read at all. For a 1 MiB limit and Content-Length
      // 2 MiB, the handler gets body_too_large and no body, and no 100 Continue is sent.
      if (declared && *declared > limit) {
        request.body_too_large = true;
        body_read = false;
      } else {
        auto expect = parser.get()[http::field::expect];
        // 100 Continue is sent only once the body is to be read; a failure to write it ends the
        // connection.
        if (equals_ignore_case(expect, "100-continue")) {
          http::response<http::empty_body> proceed(http::status::continue_, version);
          co_await http::async_write(conn->stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        // The limit is set only now. It also bounds chunked bodies that declare no length, and
        // going over it gives body_limit rather than another read error.
        parser.body_limit(limit);
        conn->stream.expires_after(limits.body_time);
        co_await http::async_read(conn->stream, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        conn->stream.expires_never();
        if (ec == http::error::body_limit) {
          request.body_too_large = true;
          body_read = false;
        } else if (ec) {
          // Timeouts and other read errors end the connection with no answer.
          co_return;
        } else {
          request.body = std::move(parser.get().body());
        }
      }
    }
    // Unread body bytes would be read as the start of the next request, so without the body the
    // connection closes after the answer.
    const bool keep_alive = parser.get().keep_alive() && body_read;
    const bool head = request.method == "HEAD";

    std::optional<Response> response;
    if (route.cancel_on_departure) {
      // A client that leaves while its handler runs cancels the handler.
      response = co_await unless_client_leaves(conn, router->handle(std::move(request)));
      // The client left before the handler finished, so nothing is written and the connection
      // ends.
      if (!response) co_return;
    } else {
      response.emplace(co_await router->handle(std::move(request)));
    }

    bool written;
    // Streaming bodies are written chunked and also stop if the client leaves. For HEAD the stream
    // is dropped and only the head is written whole.
    if (response->stream && !head) {
      // The response moves into a shared_ptr so the write task owns it while it runs.
      auto shared = std::make_shared<Response>(std::move(*response));
      auto wrote = co_await unless_client_leaves(conn, write_stream(conn, shared, version, keep_alive));
      // A departed client yields no value, which is read as a failed write.
      written = wrote.value_or(false);
    } else {
      response->stream.reset();
      written = co_await write_whole(conn, std::move(*response), version, head, keep_alive);
    }
    if (!written) co_return;
    if (!keep_alive) {
      // The connection is drained when the body went unread, so the client reads the answer rather
      // than a reset.
      co_await close_connection(conn, !body_read);
      co_return;
    }
  }
}

async::Task<void> run_connection(async::Executor executor, std::shared_ptr<const Router> router, tcp::socket socket,
                                 ConnectionLimits limits) {
  beast::error_code ignored;
  // A failure to set TCP_NODELAY is ignored; the connection is served either way.
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(std::move(socket));
  std::exception_ptr failure;
  try {
    co_await serve_connection(std::move(executor), std::move(router), conn, limits);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation, as when serve aborts connections on stop, is not logged. Any other exception is
  // logged at debug level and the connection simply ends.
  if (failure && !async::is_cancellation(failure)) {
    log::debug(kTarget, "connection ended with an error", {{"error", types::debug_of(failure)}});
  }
}

// Carries the accept error as a value so that, in the race against the stop token, only
// cancellation ends the accept task with an exception.
struct Accepted {
  boost::system::error_code error;
  tcp::socket socket;
};

async::Task<Accepted> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled accept is no result: the race against the stop token ends.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return Accepted{ec, std::move(socket)};
}

// These errors belong to one client's connection attempt, and accepting goes on after them.
bool is_connection_level(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

}  // namespace

struct HttpServer::Impl {
  Impl(async::Executor ex, tcp::acceptor acc, ConnectionLimits lim)
      : executor(std::move(ex)), acceptor(std::move(acc)), limits(lim) {}
  async::Executor executor;
  tcp::acceptor acceptor;
  ConnectionLimits limits;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

// The address must be a literal IP; a host name is refused with invalid_argument. Port 0 lets the
// system choose, and port() then reports the chosen port.
std::unique_ptr<HttpServer> HttpServer::bind(const async::Executor& executor, const std::string& address,
                                             uint16_t port, ConnectionLimits limits) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::invalid_argument("invalid IP address: " + address);
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor acceptor(executor);
  // Throws the last call's error as a std::system_error, so bind stops at the first step that
  // fails.
  auto check = [&] {
    if (ec) throw std::system_error(ec.value(), std::system_category());
  };
  acceptor.open(endpoint.protocol(), ec);
  check();
  // reuse_address is set before bind, which is when it takes effect.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  check();
  acceptor.bind(endpoint, ec);
  check();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  check();
  // Connections run on the runtime's threads, not behind the caller's strand.
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::make_unique<Impl>(runtime_executor(executor), std::move(acceptor), limits)));
}

// Read from the bound socket, so it gives the real port even when bind asked for 0.
uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::address() const { return impl_->acceptor.local_endpoint().address().to_string(); }

std::string HttpServer::local_endpoint() const {
  auto ep = impl_->acceptor.local_endpoint();
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

async::Task<void> HttpServer::serve(std::shared_ptr<const Router> router, async::CancellationToken stop) {
  std::list<async::JoinHandle<void>> connections;
  std::exception_ptr failure;
  try {
    for (;;) {
      auto accept = accept_one(impl_->acceptor);
      // An empty result means the stop token fired and the pending accept was cancelled.
      auto accepted = co_await async::until_cancelled(stop, std::move(accept));
      if (!accepted) break;
      const auto ec = accepted->error;
      if (ec) {
        // Any error other than a connection-level one or running out of descriptors ends serve
        // with an exception.
        if (!is_connection_level(ec) && ec != asio::error::no_descriptors) throw boost::system::system_error(ec);
        log::warn(kTarget, "accepting a connection failed", {{"error", ec.message()}});
        if (ec == asio::error::no_descriptors) {
          // Out of file descriptors: give open connections a moment to end.
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
          co_await pause.async_wait(asio::use_awaitable);
        }
        continue;
      }
      // Finished connections are pruned before each spawn, so the list does not keep growing with
      // ended ones.
      connections.remove_if([](const async::JoinHandle<void>& c) { return c.is_finished(); });
      auto connection = run_connection(impl_->executor, router, std::move(accepted->socket), impl_->limits);
      connections.push_back(async::spawn_task(impl_->executor, std::move(connection)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  boost::system::error_code ignored;
  // Reached on stop and on failure alike: the acceptor closes and every connection still listed is
  // aborted, then any failure is rethrown.
  impl_->acceptor.close(ignored);
  for (auto& c : connections) c.abort();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune::api
