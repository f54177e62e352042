// AnthropicBackend: the backend for Anthropic's Messages interface, with a
// server-sent-event reply.
//
// One stream_chat call sends one POST to "<endpoint>/v1/messages" (every
// trailing "/" of the endpoint removed; no default endpoint) with the headers
// "x-api-key" (a secret: never shown, no redirect followed; sent even when
// empty), "anthropic-version: 2023-06-01" and "content-type:
// application/json", in that order, and the body of anthropic_request_body.
// It completes once the response head is in; the reply is then decoded event
// by event (AnthropicStreamDecoder) as the bytes arrive.
//
// Failures: a request that cannot be sent → LlmError Network with the HTTP
// client's text (an empty endpoint gives a relative URL: nothing is sent); a
// status outside 200-299 → Provider "status <code and phrase>: <body>" (see
// provider_http.h for the bound on the body and on a silent provider).
//
// The stream ends when the body ends: a reply cut short before its
// "message_stop" simply ends without a final chunk. Dropping the stream, or
// cancelling a read, aborts the transfer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "http/sse.h"
#include "llm/backend.h"

namespace kestrune::llm {

class AnthropicBackend final : public LlmBackend {
 public:
  // Checks nothing and contacts nothing. Without `client` the backend makes
  // its own with the client's default settings.
  AnthropicBackend(std::string endpoint, std::string api_key, std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "anthropic"; }

 private:
  std::string endpoint_;
  std::string api_key_;
  std::shared_ptr<http::Client> client_;
};

// The Messages request body, compact, in one pass: "model", "messages",
// "system" (the non-empty system texts joined by "\n"; left out when there
// are none), "max_tokens" (4096 when the request has none), "stream": true,
// "temperature" (left out when absent; null when not finite), "tools" (left
// out when none), "tool_choice" ({"type":"any"} for Required,
// {"type":"tool","name":..} for a named tool, left out for Auto and None).
//   user → {"role":"user","content":"<text>"}
//   assistant without calls → {"role":"assistant","content":"<text>"}
//   assistant with calls → block content: a text block when the text is not
//     empty, then one tool_use block per call whose "input" is the call's
//     arguments read as one JSON value (null when they are not one)
//   tool → {"role":"user","content":[{"type":"tool_result","tool_use_id":
//     <tool_call_id or "unknown">,"content":"<text>"}]}, one message each
std::string anthropic_request_body(const ChatRequest& request);

// "end_turn" → Stop, "tool_use" → ToolCalls, "max_tokens" → Length,
// anything else → Other with the text.
FinishReason map_anthropic_stop_reason(std::string_view text);

// Turns the events of one reply into chat items:
//   * a decoder error → Network with the decoder's text;
//   * data that is not one event record → Provider "decode SSE: <reader's
//     text>" (a key given twice in any object, a missing or mistyped key, an
//     unknown event, block or delta type);
//   * a text delta → a chunk with its text;
//   * a tool_use block start opens a call under its index (replacing one
//     held there); input_json_delta fragments append to the call of their
//     index (dropped when there is none);
//   * message_delta with a stop reason keeps it as the pending finish reason;
//   * the first message_stop → the final chunk: every held call in index
//     order (arguments "{}" when no fragment came), the pending finish
//     reason, else ToolCalls when there are calls, else Stop; later ones give
//     nothing;
//   * an error event → Provider "anthropic error: <message>";
//   * message_start, ping, content_block_stop and text block starts → nothing.
// The end of the body adds nothing. A plain value; one per stream.
class AnthropicStreamDecoder {
 public:
  void on_event(const http::SseItem& item, std::vector<ChatItem>& out);

 private:
  struct PendingToolUse {
    std::string id;
    std::string name;
    std::string partial_json;
  };
  void on_data(std::string_view data, std::vector<ChatItem>& out);

  std::map<uint32_t, PendingToolUse> tool_blocks_;
  std::optional<FinishReason> pending_finish_;
  bool finished_ = false;
};

}  // namespace kestrune::llm
