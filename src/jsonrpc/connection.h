// JSON-RPC 2.0 over any MessageTransport, in both roles at once: this side
// sends requests and notifications and receives their answers, and it
// answers the requests the peer sends.
//
//   jsonrpc::Connection conn(ex, jsonrpc::ndjson_transport(std::move(out), std::move(in)),
//                            std::make_shared<jsonrpc::BasicHandler>());
//   types::Json result = co_await conn.request("tools/list", types::Json::object());
//   co_await conn.notify("notifications/initialized", std::nullopt);
//
// Outgoing requests get integer ids from 0 up; any number of them may be in
// flight at once, from any threads, and each answer goes to the request with
// its id whatever the order the peer answers in. One writer coroutine sends
// every outgoing message in turn, so messages are never interleaved.
//
// Incoming requests each run as a task of their own on the connection's
// executor, so a slow handler holds up neither reading nor other requests;
// their answers carry the peer's id as it was sent. Incoming notifications
// are handled in arrival order on the reading coroutine, so their handlers
// must be quick. Lines that are not JSON are logged and skipped; batches
// (arrays) are answered with -32600.
//
// The connection ends when the peer ends its stream, the transport fails,
// or close() is called (the destructor does). Requests in flight then fail
// with ConnectionError and later ones fail at once; handler tasks still
// running are cancelled.
//
// Log target: "kestrune_jsonrpc".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "jsonrpc/transport.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A JSON-RPC error object. request() throws it when the peer answered with
// an error; handlers throw it to answer with one. Display text:
// "JSON-RPC error -32601: Method not found".
class RpcError : public types::Error {
 public:
  RpcError(int code, std::string message, std::optional<types::Json> data = std::nullopt);
  int code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<types::Json>& data() const noexcept { return data_; }
  types::Diag diagnostic() const override;

 private:
  int code_;
  std::string message_;
  std::optional<types::Json> data_;
};

// The connection could not carry a call: it has ended ("connection closed",
// or "connection closed: " and the transport's failure). Thrown by
// request() and notify().
class ConnectionError : public types::Error {
 public:
  explicit ConnectionError(std::string message) : Error(std::move(message)) {}
  types::Diag diagnostic() const override;
};

// What this side answers. Implementations are shared by every request of the
// connection and must be thread-safe.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The result of one request, or RpcError to answer with that error. Any
  // other exception answers -32603 "Internal error" (its text stays in the
  // log). `params` is null when the request had none.
  virtual asio::awaitable<types::Json> handle_request(std::string method, types::Json params) = 0;
  // Notifications are ignored unless overridden.
  virtual asio::awaitable<void> handle_notification(std::string method, types::Json params);
};

// Answers "ping" with {} and every other request with -32601 "Method not
// found"; ignores notifications. What a client that offers nothing answers.
class BasicHandler : public RequestHandler {
 public:
  asio::awaitable<types::Json> handle_request(std::string method, types::Json params) override;
};

// The messages of one answer, as JSON objects.
types::Json result_message(const types::Json& id, types::Json result);
types::Json error_message(const types::Json& id, int code, const std::string& message,
                          const std::optional<types::Json>& data = std::nullopt);

// Runs `handler` for one request and builds its answer: the result, the
// RpcError it threw, or -32603 "Internal error" for any other failure (logged
// with the method). Cancellation passes through. For transports that carry
// one exchange at a time (HTTP); a Connection does the same for each request.
asio::awaitable<types::Json> answer_request(RequestHandler& handler, types::Json id, std::string method,
                                            types::Json params);

class Connection {
 public:
  // Starts reading and writing on `ex`.
  Connection(async::Executor ex, std::unique_ptr<MessageTransport> transport, std::shared_ptr<RequestHandler> handler);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends a request and waits for its answer: the result (null included),
  // RpcError for an error answer, ConnectionError when the connection ends
  // first or the answer is malformed. Cancelling the wait abandons the
  // request (a late answer is dropped). No params member when `params` is
  // unset.
  asio::awaitable<types::Json> request(std::string method, std::optional<types::Json> params);
  // Sends a notification once the messages before it are queued.
  asio::awaitable<void> notify(std::string method, std::optional<types::Json> params);

  // Ends the connection (idempotent).
  void close();
  bool is_closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::jsonrpc
