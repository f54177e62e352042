// The records of one chat call: what is sent to a model and what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/json.h"
#include "types/message.h"

namespace kestrune::llm {

using types::Message;
using types::ToolCall;  // complete calls only, never fragments

// One tool offered to the model.
struct ToolSpec {
  ToolSpec() = default;
  ToolSpec(std::string n, std::optional<std::string> d, types::Json p)
      : name(std::move(n)), description(std::move(d)), parameters(std::move(p)) {}

  std::string name;
  std::optional<std::string> description;
  types::Json parameters;  // the input schema; member order is kept
  bool operator==(const ToolSpec&) const = default;
};

// How the model may use the tools.
struct ToolChoice {
  enum class Kind {
    Auto,      // the model decides; adapters leave the choice off the wire
    None,      // no tool may be called
    Required,  // some tool must be called
    Tool,      // the tool named by `tool` must be called
  };
  Kind kind = Kind::Auto;
  std::string tool;  // only for Kind::Tool

  static ToolChoice named(std::string name) { return {Kind::Tool, std::move(name)}; }
  bool operator==(const ToolChoice&) const = default;
};

// One chat call, moved into LlmBackend::stream_chat.
struct ChatRequest {
  ChatRequest() = default;  // not an aggregate: see the note above ChatChunk

  // Sent unchanged by adapters; the router substitutes its default model
  // when this is empty after trimming white space.
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  // Correlation only: never sent to a provider; read by usage recording.
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  std::optional<std::string> request_id;
  ToolChoice tool_choice;
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;  // reply length limit
};

// Why the model stopped.
struct FinishReason {
  enum class Kind { Stop, ToolCalls, Length, Other };
  Kind kind = Kind::Stop;
  std::string other;  // the provider's own word, only for Kind::Other

  static FinishReason stop() { return {Kind::Stop, {}}; }
  static FinishReason tool_calls() { return {Kind::ToolCalls, {}}; }
  static FinishReason length() { return {Kind::Length, {}}; }
  static FinishReason of_other(std::string word) { return {Kind::Other, std::move(word)}; }
  bool operator==(const FinishReason&) const = default;
};

// Records built right inside a co_await expression (`co_await
// backend->stream_chat(...)`, `co_await writer.push(...)`) declare a
// constructor: g++ 12 destroys braced aggregate temporaries there twice.

// One item of a reply. Adapters of the OpenAI family and the mock send text
// on chunks with `done` false and end every reply with exactly one chunk
// whose `done` is true, carrying all tool calls in order and the finish
// reason. Consumers take a reply's tool calls from the `done` chunk.
struct ChatChunk {
  ChatChunk() = default;  // not an aggregate, see above

  std::string delta;  // text since the previous chunk; may be empty
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> reasoning;  // reasoning text streamed apart from the reply
  std::optional<FinishReason> finish_reason;
  bool done = false;
  bool operator==(const ChatChunk&) const = default;
};

}  // namespace kestrune::llm
