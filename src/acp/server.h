// The Agent Client Protocol agent over a byte stream pair (the process's
// standard input and output): newline-delimited JSON-RPC 2.0, one message
// per line each way.
//
//   co_await acp::run_acp_server(std::move(in), std::move(out), delegate);
//
// The loop reads one line at a time and answers "initialize", "session/new",
// "session/prompt" (admitted, then run as a task of its own: the prompt
// turn) and "session/cancel"; everything else malformed or unsupported gets
// its JSON-RPC error (codes -32700, -32600, -32601, -32602; never "data").
// Standard output carries protocol lines only, each written whole under one
// lock granted in request order. End of input cancels every running turn and
// waits for them (each still writes its updates and its answer); an I/O
// error of the loop itself (a line that is not UTF-8, a failed write of its
// own) ends it at once with AcpIoError and abandons the turns.
//
// A prompt turn hands the prompt text to the AcpDelegate, writes each
// SessionUpdate it pushes as a "session/update" notification, then the
// answer {"stopReason": ...}, then frees the session. The delegate's updates
// pass through a small bounded queue, so a slow reader of standard output
// slows the agent instead of piling updates up.
//
// Log target: kestrune_acp::server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acp/session_update.h"
#include "async/byte_stream.h"
#include "async/cancellation.h"
#include "async/channel.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::acp {

// A failure to read standard input or to write standard output.
class AcpIoError : public types::Error {
 public:
  explicit AcpIoError(std::string message) : Error(std::move(message)) {}
  types::Diag diagnostic() const override;
};

enum class PromptStopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
// end_turn, max_tokens, max_turn_requests, refusal, cancelled
std::string_view wire_text(PromptStopReason reason);

using UpdateSender = async::Sender<SessionUpdate>;

// Requests this agent sends to the client (the editor) over the same pair of
// streams. Each gets a fresh text id ("kestrune-<n>"); the loop hands a
// message without "method" that carries one of these ids to its waiter.
class AcpClientError : public types::Error {
 public:
  explicit AcpClientError(std::string message) : Error(std::move(message)) {}
};

class AcpClient {
 public:
  virtual ~AcpClient() = default;
  // Sends the request and waits for its answer: the "result" member. Throws
  // AcpClientError for an error answer, an answer with neither member, or
  // when the input ends before the answer (AcpIoError when the write fails).
  // Dropping the awaitable stops waiting; a late answer is then dropped.
  virtual asio::awaitable<types::Json> request(std::string method, types::Json params) = 0;
};

// What runs a prompt. prompt() may push any number of updates (in wire
// order), observes `cancel` (then answers Cancelled), reports its own
// failures as updates and never throws; it drops `updates` by the time it
// returns.
class AcpDelegate {
 public:
  virtual ~AcpDelegate() = default;
  virtual asio::awaitable<PromptStopReason> prompt(std::string session_id, std::string prompt_text,
                                                   UpdateSender updates, async::CancellationToken cancel) = 0;
  // Called once by the loop before the first line is read: the channel for
  // requests to the client, valid for the loop's life.
  virtual void attach_client(std::shared_ptr<AcpClient> client) { (void)client; }
};

// The single writer of standard output: one whole line per message, in the
// order the writers asked for the lock. Shared by the loop and every turn.
class AcpOutput {
 public:
  explicit AcpOutput(std::unique_ptr<async::ByteWriter> out);
  ~AcpOutput();
  AcpOutput(const AcpOutput&) = delete;
  AcpOutput& operator=(const AcpOutput&) = delete;

  // Writes `line` and a "\n". Throws AcpIoError when the write fails.
  asio::awaitable<void> write_line(std::string line);

  struct Lock;

 private:
  std::unique_ptr<async::ByteWriter> out_;
  std::shared_ptr<Lock> lock_;
};

// Serialises `message` compactly and writes it as one line.
asio::awaitable<void> write_acp_message(AcpOutput& output, const types::Json& message);

// {"jsonrpc":"2.0","id":...,"result":...}
types::Json jsonrpc_result_response(types::Json id, types::Json result);
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
types::Json jsonrpc_error_response(types::Json id, int64_t code, std::string message);

// The whole answer to an "initialize" request: protocol version
// min(client's, 1) (1 when the params do not read), no optional features,
// no authentication methods, agentInfo kestrune 1.35.0.
types::Json handle_acp_initialize(const types::Json& params, types::Json id);

// Runs until `in` ends (then returns normally) or an I/O error (AcpIoError).
asio::awaitable<void> run_acp_server(std::unique_ptr<async::ByteReader> in, std::unique_ptr<async::ByteWriter> out,
                                     std::shared_ptr<AcpDelegate> delegate);

// The text of one update notification, or nullopt (logged) when the update
// cannot be serialised.
std::optional<types::Json> session_update_notification(const std::string& session_id, const SessionUpdate& update);

}  // namespace kestrune::acp
