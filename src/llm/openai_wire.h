// The wire format shared by the OpenAI-compatible family of adapters: the
// chat-completions request body, and the decoder that turns the reply's
// server-sent events into chat items.
//
// Both are pure (no I/O). Members of the family differ only in the few points
// an OpenAiDialect names; everything else is common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse.h"
#include "llm/chat.h"
#include "llm/stream.h"

namespace kestrune::llm {

// Tool-call indices one stream may hold, and argument bytes per call, when
// the dialect bounds them.
inline constexpr std::size_t MAX_PARTIAL_TOOL_CALLS = 128;
inline constexpr std::size_t MAX_TOOL_ARGUMENTS_BYTES = 256 * 1024;

struct OpenAiDialect {
  // Decode errors name the records "struct <prefix>SseChunk", "struct <prefix>Choice", ...
  std::string_view record_prefix = "OpenAi";
  // Id of a streamed tool call that never received one, followed by its index.
  std::string_view fallback_id_prefix = "call_streamed_";
  // Wire value of ToolChoice::Required.
  std::string_view required_choice = "required";
  // Bound the tool calls of a stream by the two limits above; the first
  // dropped index is logged once per stream under `log_target`.
  bool limits = true;
  std::string_view log_target = "kestrune_llm::openai_compat";
  // Also map the finish reason "model_length" to Length.
  bool model_length_is_length = false;
  // Read `reasoning_content` of deltas into ChatChunk::reasoning.
  bool reads_reasoning = false;
  // An event that brings no text, no reasoning and no finish reason yields
  // nothing (otherwise an empty text chunk).
  bool skips_empty_events = false;
};

// The JSON body of one streaming chat-completions request: members "model",
// "messages", "stream", then "temperature", "max_tokens", "tools" and
// "tool_choice" when the request has them, written in one pass.
std::string openai_request_body(const ChatRequest& request, const OpenAiDialect& dialect = {});

// One tool as both the chat-completions and the Ollama bodies write it:
// {"type":"function","function":{"name":..,["description":..,]"parameters":..}}.
void write_tool_json(std::string& out, const ToolSpec& tool);

// "stop" → Stop, "length" → Length, "tool_calls" and "function_call" →
// ToolCalls, anything else (the empty text too) → Other. Exact comparison.
FinishReason map_finish_reason(std::string_view text, const OpenAiDialect& dialect = {});

// Turns the events of one reply into chat items: a text chunk per event
// while the reply is produced, then exactly one final chunk (done true) with
// the merged tool calls in index order and the finish reason. One decoder per
// stream, fed by one reader at a time.
class OpenAiStreamDecoder {
 public:
  explicit OpenAiStreamDecoder(OpenAiDialect dialect = {}) : dialect_(dialect) {}

  // Appends the items of one event (or decoder error) to `out`:
  //   * a decoder error: a Network item with the error's text;
  //   * "[DONE]": the final chunk, unless it was built before;
  //   * data that is not a chunk record: a Provider item "decode SSE: ...";
  //   * an error object sent in place of a chunk: a Provider item with its message;
  //   * a chunk with a finish reason: its text (when any) as a text chunk,
  //     then the final chunk;
  //   * any other chunk: one text chunk with its text, possibly empty.
  void on_event(const http::SseItem& item, std::vector<ChatItem>& out);

  // The event source has ended: the final chunk, unless it was built before.
  void on_end(std::vector<ChatItem>& out);

  bool final_emitted() const { return final_emitted_; }

 private:
  struct PartialToolCall {
    std::string arguments;
    std::optional<std::string> id;
    std::optional<std::string> name;
  };
  struct ToolCallDelta;
  void on_data(std::string_view data, std::vector<ChatItem>& out);
  void merge_tool_call_delta(ToolCallDelta& delta);
  void emit_final_chunk(std::optional<FinishReason> reason, std::vector<ChatItem>& out);

  OpenAiDialect dialect_;
  std::map<uint32_t, PartialToolCall> partials_;
  bool final_emitted_ = false;
  bool warned_ = false;
};

}  // namespace kestrune::llm
