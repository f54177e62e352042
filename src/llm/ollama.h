// OllamaBackend: the backend for an Ollama server's native chat endpoint,
// whose reply is newline-delimited JSON (one record per line).
//
// One stream_chat call sends one POST to "<base_url>/api/chat" (every
// trailing "/" of the base removed) with the body of ollama_request_body and
// no header but "content-type: application/json": the adapter holds no key.
// The base URL is used as given; callers decide it (the registry from the
// provider row, `kestrune chat` from its option). It completes once the
// response head is in; the reply is then decoded line by line as the bytes
// arrive (see OllamaStreamDecoder).
//
// Failures: a request that cannot be sent → LlmError Network with the HTTP
// client's text ("builder error ...", "error sending request for url (...)
// ..."); a status outside 200-299 → LlmError Provider "status <code and
// phrase>" (the body is not read); a server silent for 300 s → Provider
// "reply stalled: ...". Within the stream: a line holding the server's error
// ({"error":"<message>"}) → a Provider item with that message; a line that is
// not a reply record → a Provider item "decode: <reader's text>", and the
// next line is read normally; a failed body read → one Network item (a
// stall: Provider), then the end.
//
// Immutable after construction; any number of calls may run at once. A
// stream is read by one task at a time; dropping it aborts the transfer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "llm/backend.h"

namespace kestrune::llm {

class OllamaBackend final : public LlmBackend {
 public:
  // Checks nothing. Without `client` the backend makes its own with the
  // client's default settings (no time-out).
  explicit OllamaBackend(std::string base_url, std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "ollama"; }

 private:
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
};

// The JSON body of one request: "model", "messages" (role and content always;
// "tool_calls" with each call's arguments read as JSON, or {} when they are
// not one JSON value), "stream": true, and "tools" when there are any. Call
// ids, tool-call ids, tool choice, temperature and the reply limit are not
// part of Ollama's chat request and are left out.
std::string ollama_request_body(const ChatRequest& request);

// Turns the lines of one reply into chat items, one item per line (a line
// with an "error" member is the server's report of a failure: a Provider
// item with its text, a string as it is, any other value as compact JSON):
//   delta = the line's message content; done = the line's done;
//   finish_reason = ToolCalls when the item carries tool calls, else Stop
//   when done, else absent.
//
// Tool calls: Ollama may send a reply's tool calls on a line before its
// `done` line, while consumers take a reply's calls from the `done` chunk
// alone. So calls are held back and delivered, all of them in arrival order,
// on the next `done` item; their ids ("call_<n>") count from 0 across that
// reply, so no two calls of one reply share an id. A body that ends with
// calls still held back gets one more item, done with those calls, so no
// call is lost. A line that fails to decode contributes nothing.
//
// A plain value without I/O or locking; one decoder per stream.
class OllamaStreamDecoder {
 public:
  // One line of the body (without its "\n"); appends exactly one item.
  void on_line(std::string_view line, std::vector<ChatItem>& out);

  // The body has ended: the held-back calls, if any, as a final item.
  void on_end(std::vector<ChatItem>& out);

 private:
  std::vector<ToolCall> held_;  // calls of the current reply, not yet delivered
};

}  // namespace kestrune::llm
