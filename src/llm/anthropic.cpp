/*
 * Builds the JSON body of a streamed chat call for the Messages interface and decodes the reply's
 * server-sent events into chat items. The body is written by hand into one string with wire
 * helpers. System messages are pulled out of the list and sent once as a top-level field.
 * read_event checks each event's JSON strictly and reduces it to a small Event value.
 * AnthropicStreamDecoder keeps per-reply state: tool calls opened by index, their argument
 * fragments and the pending finish reason, all released as one final chunk at message_stop.
 * AnthropicBackend joins these through the shared provider HTTP and SSE stream helpers.
 */
#include "llm/anthropic.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "llm/openai_compat.h"
#include "llm/provider_http.h"
#include "llm/sse_stream.h"
#include "llm/wire_json.h"
#include "types/json.h"

namespace kestrune::llm {

using types::Json;
using types::JsonCursor;
using types::JsonError;
using wire::write_key;

// ---------------------------------------------------------------------------
// Request body

namespace {

// A text block, used only in front of tool_use blocks in an assistant message.
void write_text_block(std::string& out, std::string_view text) {
  out += "{\"type\":\"text\",";
  write_key(out, "text");
  types::write_json_string(out, text);
  out += '}';
}

void write_message(std::string& out, std::string_view role, const Message& m) {
  out += '{';
  write_key(out, "role");
  types::write_json_string(out, role);
  out += ',';
  write_key(out, "content");
  // A tool result is sent as a block list holding one tool_result; a missing call id is written as
  // "unknown" rather than left out.
  if (m.role == types::Role::Tool) {
    out += "[{\"type\":\"tool_result\",";
    write_key(out, "tool_use_id");
    types::write_json_string(out, m.tool_call_id ? std::string_view(*m.tool_call_id) : "unknown");
    out += ',';
    write_key(out, "content");
    types::write_json_string(out, m.content);
    out += "}]";
  } else if (m.role == types::Role::Assistant && !m.tool_calls.empty()) {
    out += '[';
    bool first = true;
    // An empty text is left out, so the block list may start with a tool_use block.
    if (!m.content.empty()) {
      write_text_block(out, m.content);
      first = false;
    }
    for (const auto& call : m.tool_calls) {
      // exchange returns the old flag and clears it, so a comma goes before every block but the
      // first; the message list below uses the same idiom.
      if (!std::exchange(first, false)) out += ',';
      out += "{\"type\":\"tool_use\",";
      write_key(out, "id");
      types::write_json_string(out, call.id);
      out += ',';
      write_key(out, "name");
      types::write_json_string(out, call.name);
      out += ',';
      write_key(out, "input");
      // The arguments are text; the helper writes them as a JSON value rather than as a string.
      wire::write_arguments_value(out, call.arguments);
      out += '}';
    }
    out += ']';
  } else {
    // Every other message carries its text as plain string content.
    types::write_json_string(out, m.content);
  }
  out += '}';
}

}  // namespace

std::string anthropic_request_body(const ChatRequest& request) {
  std::string out;
  // A size guess only; the string still grows as needed.
  out.reserve(256 + request.messages.size() * 128);
  out += '{';
  write_key(out, "model");
  types::write_json_string(out, request.model);
  out += ',';
  write_key(out, "messages");
  out += '[';
  bool first = true;
  for (const auto& m : request.messages) {
    // System messages are skipped here and sent once, joined, in the top-level system field below.
    if (m.role == types::Role::System) continue;
    if (!std::exchange(first, false)) out += ',';
    // Every role but assistant, tool included, is sent as user.
    write_message(out, m.role == types::Role::Assistant ? "assistant" : "user", m);
  }
  out += ']';
  if (auto system = wire::joined_system_text(request.messages)) {
    out += ',';
    write_key(out, "system");
    types::write_json_string(out, *system);
  }
  out += ',';
  write_key(out, "max_tokens");
  out += std::to_string(request.max_tokens.value_or(4096));
  out += ",\"stream\":true";
  if (request.temperature) {
    out += ',';
    write_key(out, "temperature");
    out += types::format_f32(*request.temperature);  // "null" when not finite
  }
  if (!request.tools.empty()) {
    out += ',';
    write_key(out, "tools");
    out += '[';
    for (size_t i = 0; i < request.tools.size(); ++i) {
      const auto& tool = request.tools[i];
      if (i) out += ',';
      out += '{';
      // The helper writes the name, the description and the schema, the schema under the key
      // passed here.
      wire::write_tool_fields(out, tool.name, tool.description, tool.parameters, "input_schema");
      out += '}';
    }
    out += ']';
  }
  switch (request.tool_choice.kind) {
    case ToolChoice::Kind::Auto:
    case ToolChoice::Kind::None:
      break;  // None keeps the tools declared and the model's default
    case ToolChoice::Kind::Required:
      // Required is written as type any.
      out += ",\"tool_choice\":{\"type\":\"any\"}";
      break;
    case ToolChoice::Kind::Tool:
      out += ",\"tool_choice\":{\"type\":\"tool\",";
      write_key(out, "name");
      types::write_json_string(out, request.tool_choice.tool);
      out += '}';
      break;
  }
  out += '}';
  return out;
}

FinishReason map_anthropic_stop_reason(std::string_view text) {
  if (text == "end_turn") return FinishReason::stop();
  if (text == "tool_use") return FinishReason::tool_calls();
  if (text == "max_tokens") return FinishReason::length();
  // Any other reason, an empty one included, is kept as Other with its raw text.
  return FinishReason::of_other(std::string(text));
}

// ---------------------------------------------------------------------------
// Reply events

namespace {

// The order of these names fixes the case numbers in read_event's switch; changing one without the
// other misroutes events.
constexpr std::array<std::string_view, 8> kEventTypes = {
    "message_start", "content_block_start", "content_block_delta", "content_block_stop",
    "message_delta", "message_stop",        "ping",                "error"};
// In both this table and the next, index 0 is the text variant; read_event tests for 0 and treats
// anything else as the second entry.
constexpr std::array<std::string_view, 2> kBlockTypes = {"text", "tool_use"};
constexpr std::array<std::string_view, 2> kDeltaTypes = {"text_delta", "input_json_delta"};

// One event, read from its value.
struct Event {
  // Ignored covers events that give the caller nothing but are still checked field by field.
  enum class Kind { Ignored, ToolUseStart, TextDelta, InputJsonDelta, MessageDelta, MessageStop, Error };
  Kind kind = Kind::Ignored;
  // The content block index, used as the key for open tool calls.
  uint32_t index = 0;
  std::string text;  // delta text, partial JSON, or the error message
  std::string id;
  std::string name;
  std::optional<std::string> stop_reason;
};

Event read_event(std::string_view data) {
  JsonCursor cur(data);
  // Every object of the event refuses a repeated key.
  Json v = cur.read_value(types::DuplicateKeys::Reject);
  cur.finish();
  wire::TreeReader r(cur);
  Event ev;
  // The type tag is matched against kEventTypes and its position returned; an unknown tag throws
  // JsonError, which on_data reports.
  const size_t type = r.variant(v, "internally tagged enum AnthropicEvent", kEventTypes);
  switch (type) {
    case 0: {  // message_start
      const Json& message = r.record(r.field(v, "message"), "AnthropicMessageStartBody");
      (void)r.optional_text(message, "id");
      (void)r.optional_text(message, "model");
      break;
    }
    case 1: {  // content_block_start
      ev.index = r.u32(r.field(v, "index"));
      const Json& block = r.field(v, "content_block");
      if (r.variant(block, "internally tagged enum AnthropicContentBlockStart", kBlockTypes) == 0) {
        (void)r.text(r.field(block, "text"));
      } else {
        ev.kind = Event::Kind::ToolUseStart;
        ev.id = r.text(r.field(block, "id"));
        ev.name = r.text(r.field(block, "name"));
      }
      break;
    }
    case 2: {  // content_block_delta
      ev.index = r.u32(r.field(v, "index"));
      const Json& delta = r.field(v, "delta");
      if (r.variant(delta, "internally tagged enum AnthropicDelta", kDeltaTypes) == 0) {
        ev.kind = Event::Kind::TextDelta;
        ev.text = r.text(r.field(delta, "text"));
      } else {
        ev.kind = Event::Kind::InputJsonDelta;
        ev.text = r.text(r.field(delta, "partial_json"));
      }
      break;
    }
    case 3:  // content_block_stop
      (void)r.u32(r.field(v, "index"));
      break;
    case 4: {  // message_delta
      const Json& delta = r.record(r.field(v, "delta"), "AnthropicMessageDeltaBody");
      ev.kind = Event::Kind::MessageDelta;
      // An absent stop reason leaves any pending reason untouched (see MessageDelta in on_data).
      ev.stop_reason = r.optional_text(delta, "stop_reason");
      break;
    }
    case 5:
      ev.kind = Event::Kind::MessageStop;
      break;
    case 6:  // ping
      break;
    case 7: {
      const Json& error = r.record(r.field(v, "error"), "AnthropicErrorBody");
      (void)r.text(r.field(error, "type"));
      ev.kind = Event::Kind::Error;
      ev.text = r.text(r.field(error, "message"));
      break;
    }
  }
  return ev;
}

}  // namespace

void AnthropicStreamDecoder::on_event(const http::SseItem& item, std::vector<ChatItem>& out) {
  if (const auto* err = std::get_if<http::SseError>(&item)) {
    // Stream-level errors become Network errors; any other item is taken as an event whose data is
    // decoded.
    out.emplace_back(LlmError::network(err->text()));
    return;
  }
  on_data(std::get<http::SseEvent>(item).data, out);
}

void AnthropicStreamDecoder::on_data(std::string_view data, std::vector<ChatItem>& out) {
  Event ev;
  try {
    // A decode failure adds one Provider error and leaves the decoder's state as it was, so later
    // events still apply.
    ev = read_event(data);
  } catch (const JsonError& e) {
    out.emplace_back(LlmError::provider(fmt::format("decode SSE: {}", e.what())));
    return;
  }
  switch (ev.kind) {
    case Event::Kind::Ignored:
      return;
    case Event::Kind::ToolUseStart:
      // A second start at the same index replaces the held call and drops its fragments.
      tool_blocks_[ev.index] = PendingToolUse{std::move(ev.id), std::move(ev.name), {}};
      return;
    case Event::Kind::TextDelta: {
      ChatChunk chunk;
      chunk.delta = std::move(ev.text);
      out.emplace_back(std::move(chunk));
      return;
    }
    case Event::Kind::InputJsonDelta:
      // Fragments for an index with no open tool_use block are dropped.
      if (auto it = tool_blocks_.find(ev.index); it != tool_blocks_.end()) it->second.partial_json += ev.text;
      return;
    case Event::Kind::MessageDelta:
      if (ev.stop_reason) pending_finish_ = map_anthropic_stop_reason(*ev.stop_reason);
      return;
    case Event::Kind::MessageStop: {
      // Only the first message_stop emits a chunk; the flag stays set, so repeats yield nothing.
      if (std::exchange(finished_, true)) return;
      ChatChunk chunk;
      // std::map iterates in ascending key order, so calls come out in block order; e.g. blocks 3
      // and 1 give call 1 then call 3.
      for (auto& [index, block] : tool_blocks_) {
        ToolCall call;
        call.id = std::move(block.id);
        call.name = std::move(block.name);
        // A call that got no fragment gets an empty JSON object as its arguments.
        call.arguments = block.partial_json.empty() ? std::string("{}") : std::move(block.partial_json);
        chunk.tool_calls.push_back(std::move(call));
      }
      tool_blocks_.clear();
      // A reason from message_delta wins; without one, whether any calls were held decides between
      // ToolCalls and Stop.
      if (pending_finish_) {
        chunk.finish_reason = std::move(*pending_finish_);
        pending_finish_.reset();
      } else {
        chunk.finish_reason = chunk.tool_calls.empty() ? FinishReason::stop() : FinishReason::tool_calls();
      }
      chunk.done = true;
      out.emplace_back(std::move(chunk));
      return;
    }
    case Event::Kind::Error:
      out.emplace_back(LlmError::provider(fmt::format("anthropic error: {}", ev.text)));
      return;
  }
}

// ---------------------------------------------------------------------------
// Backend

namespace {

class AnthropicReplyDecoder final : public SseReplyDecoder {
 public:
  void on_event(const http::SseItem& item, std::vector<ChatItem>& out) override { decoder_.on_event(item, out); }
  void on_end(std::vector<ChatItem>&) override {}  // a reply cut short gets no final chunk

 private:
  // One decoder per reply stream, since it holds that reply's state.
  AnthropicStreamDecoder decoder_;
};

}  // namespace

// A null client is replaced by a default one, so client_ is never null.
AnthropicBackend::AnthropicBackend(std::string endpoint, std::string api_key, std::shared_ptr<http::Client> client)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

asio::awaitable<ChatStreamPtr> AnthropicBackend::stream_chat(ChatRequest request) {
  http::Request req;
  req.method = "POST";
  req.url = join_base_url(endpoint_, "/v1/messages");
  req.body = anthropic_request_body(request);
  // The third field marks the key as secret; the other headers are not marked.
  req.headers.push_back(http::Header{"x-api-key", api_key_, true});
  req.headers.push_back(http::Header{"anthropic-version", "2023-06-01", false});
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  // A send failure or a status outside 200-299 throws here, so only a successful response head
  // reaches the stream.
  http::Response response = co_await open_provider_reply(*client_, std::move(req));
  // The stream ends with the body, not at message_stop.
  co_return make_sse_chat_stream(std::move(response), std::make_unique<AnthropicReplyDecoder>(),
                                 SseStreamEnd::AtEndOfBody);
}

}  // namespace kestrune::llm
