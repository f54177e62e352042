// GeminiBackend: the backend for Gemini's streaming generate-content method
// with a server-sent-event reply (alt=sse).
//
// One stream_chat call sends one POST to "<base_url>/v1beta/models/<model>
// :streamGenerateContent?alt=sse" (every trailing "/" of the base removed; no
// default base) with the headers "content-type: application/json" and
// "x-goog-api-key" (a secret: never shown, no redirect followed; sent even
// when empty), in that order, and the body of build_gemini_request.
//
// The model id goes into the URL path as it is, so an id holding '/', '\',
// '?', '#' or '%' (one that would reach another path with the owner's key)
// is refused with LlmError InvalidRequest and nothing is sent.
//
// Failures: a request that cannot be sent → LlmError Network with the HTTP
// client's text; a status outside 200-299 → Provider "status <code and
// phrase>: <body>" (see provider_http.h for the bound on the body and on a
// silent provider).
//
// The stream delivers one chunk per event and ends right after the first
// chunk that is done (nothing later is read, the transfer goes); a body that
// ends before one gets a closing chunk {done, Stop}. Dropping the stream, or
// cancelling a read, aborts the transfer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/backend.h"

namespace kestrune::llm {

class GeminiBackend final : public LlmBackend {
 public:
  // Checks nothing and contacts nothing. Without `client` the backend makes
  // its own with the client's default settings.
  GeminiBackend(std::string base_url, std::string api_key, std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "gemini"; }

 private:
  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<http::Client> client_;
};

// The request body, compact, in one pass: "contents", "systemInstruction"
// (the non-empty system texts joined by "\n"; left out when there are none),
// "tools" (one entry holding every declaration; left out without tools),
// "toolConfig" (only with tools and a choice other than Auto: NONE, ANY, or
// ANY with "allowed_function_names"), "generationConfig" ("temperature" and
// "maxOutputTokens" as set; left out when neither is).
//   user → {"role":"user","parts":[{"text":..}]}
//   assistant → {"role":"model","parts":[text when not empty, then one
//     functionCall per call with "args" = the arguments read as one JSON
//     value, null when they are not one]}; nothing when both are empty
//   tool → {"role":"user","parts":[{"functionResponse":{"name":
//     <tool_call_id or "unknown">,"response":{"result":"<text>"}}}]}
// The functionResponse name is the call id: ids of calls this adapter
// decodes are "call_" + the function name.
std::string build_gemini_request(const ChatRequest& request);

// "STOP" → Stop, "MAX_TOKENS" → Length, anything else → Other.
FinishReason map_gemini_finish_reason(std::string_view text);

// One event's data as one chunk: the text of every Text part, one tool call
// per functionCall part ("call_" + name, the args as compact JSON in the
// order received), the last candidate's finish reason, done exactly when
// there is one. Data that does not fit → Provider "decode SSE: <reader's
// text> — raw: <data>"; a key given twice in any object fails the event, and
// a part that fits none of the three shapes fails it with "data did not match
// any variant of untagged enum GeminiPart".
ChatItem decode_gemini_event(std::string_view data);

}  // namespace kestrune::llm
