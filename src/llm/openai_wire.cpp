/*
 * Writes chat-completions request bodies by appending JSON text straight to a string, and decodes
 * the streamed reply. on_event handles reader errors and "[DONE]"; on_data walks one event's JSON
 * with a cursor, collecting text, reasoning, the last finish reason, an error object and tool-call
 * deltas. Deltas merge by index into partials_, and emit_final_chunk turns them into the one done
 * chunk. final_emitted_ makes that chunk appear once, whether a finish reason, "[DONE]" or on_end
 * triggers it.
 */
#include "llm/openai_wire.h"

#include <fmt/format.h>

#include "llm/wire_json.h"
#include "log/log.h"
#include "types/json.h"
#include "types/kinds.h"

namespace kestrune::llm {

using types::Json;
using types::JsonCursor;
using types::JsonError;

// ---------------------------------------------------------------------------
// Request body

using wire::write_key;

namespace {

// Role is always written; content only when non-empty, so a message holding only tool calls has no
// content member; tool_call_id only when set.
void write_message(std::string& out, const Message& m) {
  out += '{';
  write_key(out, "role");
  types::write_json_string(out, types::to_string(m.role));
  if (!m.content.empty()) {
    out += ',';
    write_key(out, "content");
    types::write_json_string(out, m.content);
  }
  if (!m.tool_calls.empty()) {
    out += ',';
    write_key(out, "tool_calls");
    out += '[';
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      const auto& c = m.tool_calls[i];
      if (i) out += ',';
      out += '{';
      write_key(out, "id");
      types::write_json_string(out, c.id);
      out += ',';
      write_key(out, "type");
      out += "\"function\",";
      write_key(out, "function");
      out += '{';
      write_key(out, "name");
      types::write_json_string(out, c.name);
      out += ',';
      write_key(out, "arguments");
      // Arguments are stored as text and written as a JSON string, not embedded as an object.
      types::write_json_string(out, c.arguments);
      out += "}}";
    }
    out += ']';
  }
  if (m.tool_call_id) {
    out += ',';
    write_key(out, "tool_call_id");
    types::write_json_string(out, *m.tool_call_id);
  }
  out += '}';
}

}  // namespace

void write_tool_json(std::string& out, const ToolSpec& t) {
  out += '{';
  write_key(out, "type");
  out += "\"function\",";
  write_key(out, "function");
  out += '{';
  // The name, description and schema are written by the shared wire helper under the key
  // "parameters".
  wire::write_tool_fields(out, t.name, t.description, t.parameters, "parameters");
  out += "}}";
}

std::string openai_request_body(const ChatRequest& request, const OpenAiDialect& dialect) {
  std::string out;
  // The reserve is only a size guess to avoid reallocation; the body may grow past it.
  out.reserve(256 + request.messages.size() * 128);
  out += '{';
  write_key(out, "model");
  types::write_json_string(out, request.model);
  out += ',';
  write_key(out, "messages");
  out += '[';
  for (size_t i = 0; i < request.messages.size(); ++i) {
    if (i) out += ',';
    write_message(out, request.messages[i]);
  }
  out += "],";
  write_key(out, "stream");
  out += "true";
  if (request.temperature) {
    out += ',';
    write_key(out, "temperature");
    out += types::format_f32(*request.temperature);  // "null" when not finite
  }
  if (request.max_tokens) {
    out += ',';
    write_key(out, "max_tokens");
    out += std::to_string(*request.max_tokens);
  }
  if (!request.tools.empty()) {
    out += ',';
    write_key(out, "tools");
    out += '[';
    for (size_t i = 0; i < request.tools.size(); ++i) {
      if (i) out += ',';
      write_tool_json(out, request.tools[i]);
    }
    out += ']';
  }
  // Auto writes nothing, leaving the server's default; Required uses the dialect's wire value;
  // Tool names one function in an object.
  switch (request.tool_choice.kind) {
    case ToolChoice::Kind::Auto:
      break;
    case ToolChoice::Kind::None:
      out += ',';
      write_key(out, "tool_choice");
      out += "\"none\"";
      break;
    case ToolChoice::Kind::Required:
      out += ',';
      write_key(out, "tool_choice");
      types::write_json_string(out, dialect.required_choice);
      break;
    case ToolChoice::Kind::Tool:
      out += ',';
      write_key(out, "tool_choice");
      out += "{\"type\":\"function\",\"function\":{\"name\":";
      types::write_json_string(out, request.tool_choice.tool);
      out += "}}";
      break;
  }
  out += '}';
  return out;
}

// With default dialect "model_length" becomes Other("model_length"); with model_length_is_length
// set it becomes Length.
FinishReason map_finish_reason(std::string_view text, const OpenAiDialect& dialect) {
  if (text == "stop") return FinishReason::stop();
  if (text == "length" || (dialect.model_length_is_length && text == "model_length")) return FinishReason::length();
  if (text == "tool_calls" || text == "function_call") return FinishReason::tool_calls();
  return FinishReason::of_other(std::string(text));
}

// ---------------------------------------------------------------------------
// Reply records, read straight from the event's text so that repeated
// members and wrong types fail the event with the reader's position.

struct OpenAiStreamDecoder::ToolCallDelta {
  // Must appear in each delta; on_data fails the event when it is missing.
  uint32_t index = 0;
  std::optional<std::string> id;
  // False when "function" is absent or null, so only the id is merged.
  bool has_function = false;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

namespace {

struct Delta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
};

// Walks the members of one object; `member(key)` reads each value and
// returns false for a key it already saw (a repeated member).
// A value of another type fails with "expected struct <prefix><record>".
template <typename Member>
void read_struct(JsonCursor& cur, std::string_view prefix, std::string_view record, Member&& member) {
  // E.g. prefix "OpenAi" and record "Choice" name the record "struct OpenAiChoice" in the failure
  // text.
  cur.read_members(fmt::format("struct {}{}", prefix, record), [&](const std::string& key) { member(key); });
}

template <typename Element>
void read_seq(JsonCursor& cur, Element&& element) {
  cur.read_elements("a sequence", element);
}

// A text that may be null (read as absent).
std::optional<std::string> read_opt_string(JsonCursor& cur) {
  // A string is read directly; any other value is read whole, where null gives absent and every
  // other type fails with an invalid-type message.
  char c = cur.peek();
  if (c == '"') return cur.read_string();
  Json v = cur.read_value();
  if (v.is_null()) return std::nullopt;
  cur.fail_data(types::invalid_type_message(v, "a string"));
}

bool read_null(JsonCursor& cur) {
  // Only peeks; anything not starting with 'n' is left for the caller to read as an object.
  if (cur.peek() != 'n') return false;
  cur.read_value();  // "null", or a syntax error
  return true;
}

uint32_t read_u32(JsonCursor& cur) {
  Json v = cur.read_value();
  // E.g. 5 gives 5; 4294967296 or -1 fail with "invalid value: ..., expected u32"; 1.5 or "3" fail
  // with an invalid-type message.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer()) {
    cur.fail_data(fmt::format("invalid value: {}, expected u32", types::describe_json_value(v)));
  }
  cur.fail_data(types::invalid_type_message(v, "u32"));
}

[[noreturn]] void fail_duplicate(JsonCursor& cur, std::string_view key) {
  cur.fail_data(fmt::format("duplicate field `{}`", key));
}

// The message of an error object sent in place of a chunk.
std::string error_text(const Json& error) {
  // A string is used as is; an object with a non-empty string "message" yields that message;
  // anything else, e.g. {"code":500}, becomes its JSON text.
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return types::to_json_text(error);
}

}  // namespace

void OpenAiStreamDecoder::on_event(const http::SseItem& item, std::vector<ChatItem>& out) {
  if (const auto* err = std::get_if<http::SseError>(&item)) {
    // Decoder state is untouched, so a later on_end still produces the final chunk.
    out.emplace_back(LlmError::network(err->text()));
    return;
  }
  const auto& ev = std::get<http::SseEvent>(item);
  // Exact match only; the final chunk then takes its finish reason from whether calls were
  // gathered.
  if (ev.data == "[DONE]") {
    emit_final_chunk(std::nullopt, out);
    return;
  }
  on_data(ev.data, out);
}

void OpenAiStreamDecoder::on_data(std::string_view data, std::vector<ChatItem>& out) {
  // Results are gathered in locals and applied only after the whole event parses, so an event that
  // fails to decode changes no partial call.
  std::string text;
  std::string reasoning;
  std::optional<FinishReason> finish;
  std::optional<Json> error;
  std::vector<ToolCallDelta> deltas;
  try {
    const std::string_view prefix = dialect_.record_prefix;
    JsonCursor cur(data);
    // The seen flags turn a repeated member into a duplicate-field failure; unknown keys at every
    // level are skipped.
    bool seen_choices = false;
    bool seen_error = false;
    read_struct(cur, prefix, "SseChunk", [&](const std::string& key) {
      if (key == "choices") {
        if (std::exchange(seen_choices, true)) fail_duplicate(cur, key);
        read_seq(cur, [&] {
          bool seen_delta = false, seen_finish = false;
          std::optional<std::string> choice_finish;
          read_struct(cur, prefix, "Choice", [&](const std::string& k) {
            if (k == "delta") {
              if (std::exchange(seen_delta, true)) fail_duplicate(cur, k);
              bool seen_content = false, seen_reasoning = false, seen_calls = false;
              read_struct(cur, prefix, "Delta", [&](const std::string& dk) {
                if (dk == "content") {
                  if (std::exchange(seen_content, true)) fail_duplicate(cur, dk);
                  // Null content adds nothing; content of several choices is concatenated in
                  // order.
                  if (auto s = read_opt_string(cur)) text += *s;
                } else if (dk == "reasoning_content" && dialect_.reads_reasoning) {
                  if (std::exchange(seen_reasoning, true)) fail_duplicate(cur, dk);
                  if (auto s = read_opt_string(cur)) reasoning += *s;
                } else if (dk == "tool_calls") {
                  if (std::exchange(seen_calls, true)) fail_duplicate(cur, dk);
                  read_seq(cur, [&] {
                    ToolCallDelta d;
                    bool seen_index = false, seen_id = false, seen_fn = false;
                    read_struct(cur, prefix, "IncomingToolCallDelta", [&](const std::string& tk) {
                      if (tk == "index") {
                        if (std::exchange(seen_index, true)) fail_duplicate(cur, tk);
                        d.index = read_u32(cur);
                      } else if (tk == "id") {
                        if (std::exchange(seen_id, true)) fail_duplicate(cur, tk);
                        d.id = read_opt_string(cur);
                      } else if (tk == "function") {
                        if (std::exchange(seen_fn, true)) fail_duplicate(cur, tk);
                        if (read_null(cur)) return;
                        d.has_function = true;
                        bool seen_name = false, seen_args = false;
                        read_struct(cur, prefix, "IncomingFnDelta", [&](const std::string& fk) {
                          if (fk == "name") {
                            if (std::exchange(seen_name, true)) fail_duplicate(cur, fk);
                            d.name = read_opt_string(cur);
                          } else if (fk == "arguments") {
                            if (std::exchange(seen_args, true)) fail_duplicate(cur, fk);
                            d.arguments = read_opt_string(cur);
                          } else {
                            cur.skip_value();
                          }
                        });
                      } else {
                        cur.skip_value();
                      }
                    });
                    if (!seen_index) cur.fail_data("missing field `index`");
                    deltas.push_back(std::move(d));
                  });
                } else {
                  cur.skip_value();
                }
              });
            } else if (k == "finish_reason") {
              if (std::exchange(seen_finish, true)) fail_duplicate(cur, k);
              choice_finish = read_opt_string(cur);
            } else {
              cur.skip_value();
            }
          });
          // A later choice's finish reason replaces an earlier one's.
          if (choice_finish) finish = map_finish_reason(*choice_finish, dialect_);
        });
      } else if (key == "error") {
        if (std::exchange(seen_error, true)) fail_duplicate(cur, key);
        Json v = cur.read_value();
        // An "error" of null counts as no error.
        if (!v.is_null()) error = std::move(v);
      } else {
        cur.skip_value();
      }
    });
    cur.finish();
  } catch (const JsonError& e) {
    // The whole event becomes one Provider item; none of its text or deltas is delivered.
    out.emplace_back(LlmError::provider(fmt::format("decode SSE: {}", e.what())));
    return;
  }

  if (error) {
    // A provider that fails mid-reply sends an error object instead of a
    // chunk; it must reach the caller as a failure, not as an empty reply.
    out.emplace_back(LlmError::provider(error_text(*error)));
    return;
  }
  // Deltas of all choices merge by index into one set of calls.
  for (auto& d : deltas) merge_tool_call_delta(d);

  bool has_content = !text.empty() || !reasoning.empty();
  // With skips_empty_events off, such an event still yields a chunk with an empty delta.
  if (!finish && !has_content && dialect_.skips_empty_events) return;
  // No finish gives one text chunk; finish with text gives a text chunk then the final; finish
  // without text gives only the final chunk.
  if (!finish || has_content) {
    // Text that arrives with the finish reason is delivered before the final
    // chunk rather than dropped.
    ChatChunk chunk;
    chunk.delta = std::move(text);
    if (!reasoning.empty()) chunk.reasoning = std::move(reasoning);
    out.emplace_back(std::move(chunk));
  }
  if (finish) emit_final_chunk(std::move(finish), out);
}

void OpenAiStreamDecoder::merge_tool_call_delta(ToolCallDelta& delta) {
  auto it = partials_.find(delta.index);
  if (it == partials_.end()) {
    // At 128 held indices with limits on, a new index is dropped; warned_ keeps the warning to one
    // per stream, while known indices still merge.
    if (dialect_.limits && partials_.size() >= MAX_PARTIAL_TOOL_CALLS) {
      if (!std::exchange(warned_, true)) {
        log::warn(dialect_.log_target,
                  "openai_compat: tool-call count exceeded cap; dropping further indices (warned once per stream)",
                  {{"index", delta.index}, {"cap", MAX_PARTIAL_TOOL_CALLS}});
      }
      return;
    }
    it = partials_.emplace(delta.index, PartialToolCall{}).first;
  }
  auto& p = it->second;
  // Empty ids and names are ignored so an empty fragment cannot erase an earlier value; a later
  // non-empty one replaces it.
  if (delta.id && !delta.id->empty()) p.id = std::move(delta.id);
  if (!delta.has_function) return;
  if (delta.name && !delta.name->empty()) p.name = std::move(delta.name);
  if (!delta.arguments) return;
  std::string_view frag = *delta.arguments;
  if (dialect_.limits) {
    // The min keeps room from underflowing. E.g. 262140 bytes held and a 10-byte fragment give
    // room 4; if bytes 3 and 4 are continuation bytes of a sequence led by byte 2, cut falls to 2
    // and only two bytes are kept. Once full, room is 0 and nothing is appended.
    size_t room = MAX_TOOL_ARGUMENTS_BYTES - std::min(MAX_TOOL_ARGUMENTS_BYTES, p.arguments.size());
    if (frag.size() > room) {
      // Cut on a character boundary: never keep the lead of a split sequence.
      size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(frag[cut]) & 0xC0) == 0x80) --cut;
      frag = frag.substr(0, cut);
    }
  }
  p.arguments.append(frag);
}

void OpenAiStreamDecoder::emit_final_chunk(std::optional<FinishReason> reason, std::vector<ChatItem>& out) {
  if (std::exchange(final_emitted_, true)) return;
  // Moving out and clearing leaves partials_ empty in a defined state for any later merges.
  auto partials = std::move(partials_);
  partials_.clear();
  ChatChunk chunk;
  // The map iterates in ascending index order, so calls come out by index, not by arrival.
  for (auto& [index, p] : partials) {
    if (!p.name) continue;  // a call that never got a name cannot be run
    ToolCall call;
    // With the default prefix, index 3 without an id becomes "call_streamed_3".
    call.id = p.id ? std::move(*p.id) : fmt::format("{}{}", dialect_.fallback_id_prefix, index);
    call.name = std::move(*p.name);
    // A named call that received no argument text gets "{}".
    call.arguments = p.arguments.empty() ? std::string("{}") : std::move(p.arguments);
    chunk.tool_calls.push_back(std::move(call));
  }
  // A reason from the chunk wins even when calls exist, e.g. "stop" with calls stays Stop;
  // otherwise calls give ToolCalls and none give Stop.
  chunk.finish_reason = reason ? std::move(*reason)
                               : (chunk.tool_calls.empty() ? FinishReason::stop() : FinishReason::tool_calls());
  chunk.done = true;
  out.emplace_back(std::move(chunk));
}

// After "[DONE]" or a finish reason this adds nothing, because the final chunk was already built.
void OpenAiStreamDecoder::on_end(std::vector<ChatItem>& out) { emit_final_chunk(std::nullopt, out); }

}  // namespace kestrune::llm
