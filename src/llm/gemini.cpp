/*
 * Turns a ChatRequest into Gemini's generate-content JSON body and turns each server-sent event of
 * the reply into a ChatChunk. build_gemini_request writes the body in one pass, with write_content
 * producing the contents entries. stream_chat posts the body and hands the response to the shared
 * SSE stream along with a GeminiReplyDecoder. The decoder sends each event's data to
 * decode_gemini_event, which reads it with a JsonCursor through read_gemini_event, read_content
 * and read_part, and turns any JsonError into a Provider error. The decoder records whether a done
 * chunk went out, so on_end adds a closing chunk only when none did.
 */
#include "llm/gemini.h"

#include <utility>
#include <vector>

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

void write_text_part(std::string& out, std::string_view text) {
  out += "{\"text\":";
  types::write_json_string(out, text);
  out += '}';
}

// One entry of "contents", or nothing for a message that has none.
void write_content(std::string& out, const Message& m, bool& first) {
  // The comma goes only before entries after the first one actually written. System messages and
  // empty assistant messages write nothing, and `first` is shared across every message of the
  // request.
  auto open = [&](std::string_view role) {
    if (!std::exchange(first, false)) out += ',';
    out += "{\"role\":";
    types::write_json_string(out, role);
    out += ",\"parts\":[";
  };
  switch (m.role) {
    case types::Role::System:
      return;  // collected into the system instruction
    case types::Role::User:
      open("user");
      write_text_part(out, m.content);
      break;
    case types::Role::Assistant: {
      // An assistant message with neither text nor calls is dropped whole, so no entry with an
      // empty parts array is sent.
      if (m.content.empty() && m.tool_calls.empty()) return;
      open("model");
      bool first_part = true;
      if (!m.content.empty()) {
        write_text_part(out, m.content);
        first_part = false;
      }
      for (const auto& call : m.tool_calls) {
        // first_part is already false when text was written, so in that case the first call also
        // gets a leading comma.
        if (!std::exchange(first_part, false)) out += ',';
        out += "{\"functionCall\":{";
        write_key(out, "name");
        types::write_json_string(out, call.name);
        out += ',';
        write_key(out, "args");
        wire::write_arguments_value(out, call.arguments);
        out += "}}";
      }
      break;
    }
    case types::Role::Tool:
      open("user");
      out += "{\"functionResponse\":{";
      write_key(out, "name");
      // The response is named by the call id, not by the function name. A tool message without an
      // id is named "unknown".
      types::write_json_string(out, m.tool_call_id ? std::string_view(*m.tool_call_id) : "unknown");
      out += ",\"response\":{\"result\":";
      types::write_json_string(out, m.content);
      out += "}}}";
      break;
  }
  // This closes the parts array and the entry that open() began. The System case and the
  // empty-assistant case return earlier, so they never close an entry they did not open.
  out += "]}";
}

}  // namespace

std::string build_gemini_request(const ChatRequest& request) {
  std::string out;
  out.reserve(256 + request.messages.size() * 128);
  out += "{\"contents\":[";
  bool first = true;
  for (const auto& m : request.messages) write_content(out, m, first);
  out += ']';
  // System messages are skipped in contents and joined here into one instruction. When the result
  // is empty-handed, the key is left out.
  if (auto system = wire::joined_system_text(request.messages)) {
    out += ",\"systemInstruction\":{\"parts\":[";
    write_text_part(out, *system);
    out += "]}";
  }
  if (!request.tools.empty()) {
    out += ",\"tools\":[{\"function_declarations\":[";
    for (size_t i = 0; i < request.tools.size(); ++i) {
      const auto& tool = request.tools[i];
      if (i) out += ',';
      out += '{';
      wire::write_tool_fields(out, tool.name, tool.description, tool.parameters, "parameters");
      out += '}';
    }
    out += "]}]";
    // toolConfig is written only inside the tools branch, so a tool choice without tools is
    // ignored. Auto writes nothing.
    switch (request.tool_choice.kind) {
      case ToolChoice::Kind::Auto:
        break;
      case ToolChoice::Kind::None:
        out += ",\"toolConfig\":{\"functionCallingConfig\":{\"mode\":\"NONE\"}}";
        break;
      case ToolChoice::Kind::Required:
        out += ",\"toolConfig\":{\"functionCallingConfig\":{\"mode\":\"ANY\"}}";
        break;
      case ToolChoice::Kind::Tool:
        out += ",\"toolConfig\":{\"functionCallingConfig\":{\"mode\":\"ANY\",\"allowed_function_names\":[";
        types::write_json_string(out, request.tool_choice.tool);
        out += "]}}";
        break;
    }
  }
  // Either setting alone opens the object. The comma comes only when temperature was written
  // first; for example, max_tokens 100 alone gives {"maxOutputTokens":100}.
  if (request.temperature || request.max_tokens) {
    out += ",\"generationConfig\":{";
    if (request.temperature) {
      write_key(out, "temperature");
      out += types::format_f32(*request.temperature);  // "null" when not finite
    }
    if (request.max_tokens) {
      if (request.temperature) out += ',';
      write_key(out, "maxOutputTokens");
      out += std::to_string(*request.max_tokens);
    }
    out += '}';
  }
  out += '}';
  return out;
}

FinishReason map_gemini_finish_reason(std::string_view text) {
  if (text == "STOP") return FinishReason::stop();
  if (text == "MAX_TOKENS") return FinishReason::length();
  return FinishReason::of_other(std::string(text));
}

// ---------------------------------------------------------------------------
// Reply events, read straight from the text so that every repeated key and
// misfit fails the event with the reader's position.

namespace {

// The keys of one object so far: a key given twice fails the event.
class SeenKeys {
 public:
  // fail_data does not return, so a repeated key is never pushed, and the first repeat fails the
  // whole event.
  void add(const JsonCursor& cur, const std::string& key) {
    for (const auto& k : keys_) {
      if (k == key) cur.fail_data(fmt::format("duplicate field `{}`", key));
    }
    keys_.push_back(key);
  }

 private:
  std::vector<std::string> keys_;
};

[[noreturn]] void fail_no_variant(const JsonCursor& cur) {
  cur.fail_data("data did not match any variant of untagged enum GeminiPart");
}

// A non-string value is still read whole, so the error message can name the type that was found.
std::string read_text(JsonCursor& cur) {
  if (cur.peek() == '"') return cur.read_string();
  Json v = cur.read_value();
  cur.fail_data(types::invalid_type_message(v, "a string"));
}

// Consumes a null and reports true. Any other value is left unread for the caller.
bool skip_null(JsonCursor& cur) {
  if (cur.peek() != 'n') return false;
  cur.read_value();  // "null", or a syntax error
  return true;
}

// The member `key` of a part's object when it is an object holding a string
// "name" and a member `value_key`.
const Json* call_shape(const Json& part, std::string_view key, std::string_view value_key) {
  // Returns null as soon as any condition fails, so read_part can go on to the next shape.
  auto it = part.find(key);
  if (it == part.end() || !it->is_object()) return nullptr;
  auto name = it->find("name");
  if (name == it->end() || !name->is_string() || !it->contains(value_key)) return nullptr;
  return &*it;
}

// One part, tried as Text, FunctionCall, then FunctionResponse.
void read_part(JsonCursor& cur, std::string& text, std::vector<ToolCall>& calls) {
  // The whole part is read first as one value with duplicate keys rejected, then matched against
  // the shapes in order.
  Json part;
  try {
    part = cur.read_value(types::DuplicateKeys::Reject);
  } catch (const JsonError& e) {
    // Syntax errors propagate unchanged. Only data errors, such as a repeated key, are recast as
    // the no-variant failure.
    if (e.category() != JsonError::Category::Data) throw;
    fail_no_variant(cur);  // a repeated key inside a part: it fits no shape
  }
  if (part.is_object()) {
    // A part with a string "text" is taken as text even if it also holds functionCall. Text from
    // every part of every candidate is appended to the one delta.
    if (auto t = part.find("text"); t != part.end() && t->is_string()) {
      text += t->get_ref<const std::string&>();
      return;
    }
    if (const Json* fn = call_shape(part, "functionCall", "args")) {
      ToolCall call;
      call.name = (*fn)["name"].get<std::string>();
      // The id comes from the name; for example, a call to "search" gets the id "call_search".
      call.id = "call_" + call.name;
      // The args value, whatever its JSON type, is stored as compact JSON text.
      call.arguments = types::to_json_text((*fn)["args"]);
      calls.push_back(std::move(call));
      return;
    }
    // A functionResponse part fits a shape, so it does not fail the event, but it adds nothing to
    // the chunk.
    if (call_shape(part, "functionResponse", "response")) return;  // not part of a reply
  }
  fail_no_variant(cur);
}

void read_content(JsonCursor& cur, std::string& text, std::vector<ToolCall>& calls) {
  SeenKeys seen;
  bool has_role = false, has_parts = false;
  // read_members calls the lambda with each key while the cursor sits on that key's value. Every
  // branch must consume that value.
  cur.read_members("struct GeminiContent", [&](const std::string& key) {
    seen.add(cur, key);
    if (key == "role") {
      (void)read_text(cur);
      has_role = true;
    } else if (key == "parts") {
      cur.read_elements("a sequence", [&] { read_part(cur, text, calls); });
      has_parts = true;
    } else {
      cur.read_value(types::DuplicateKeys::Reject);
    }
  });
  // Both checks run after the whole object is read, so the reader's position is at the end of the
  // object.
  if (!has_role) cur.fail_data("missing field `role`");
  if (!has_parts) cur.fail_data("missing field `parts`");
}

ChatChunk read_gemini_event(std::string_view data) {
  ChatChunk chunk;
  JsonCursor cur(data);
  SeenKeys top;
  // Only candidates are decoded. Every other top-level key is read and discarded, but duplicate
  // keys inside it are still rejected.
  cur.read_members("struct GeminiStreamResponse", [&](const std::string& key) {
    top.add(cur, key);
    if (key != "candidates") {
      cur.read_value(types::DuplicateKeys::Reject);
      return;
    }
    cur.read_elements("a sequence", [&] {
      SeenKeys seen;
      // Kept per candidate. A null or absent finishReason leaves it unset.
      std::optional<std::string> finish;
      cur.read_members("struct GeminiCandidate", [&](const std::string& k) {
        seen.add(cur, k);
        if (k == "content") {
          if (!skip_null(cur)) read_content(cur, chunk.delta, chunk.tool_calls);
        } else if (k == "finishReason") {
          if (!skip_null(cur)) finish = read_text(cur);
        } else {
          cur.read_value(types::DuplicateKeys::Reject);
        }
      });
      // Each candidate with a finish reason overwrites the chunk's, so the last one wins.
      if (finish) chunk.finish_reason = map_gemini_finish_reason(*finish);
    });
  });
  // Fails the event if anything but whitespace follows the object.
  cur.finish();
  // done depends only on whether some candidate carried a finish reason.
  chunk.done = chunk.finish_reason.has_value();
  return chunk;
}

// The event side of the shared SSE stream: one chunk per event, and a
// closing chunk when the body ends before a done one.
class GeminiReplyDecoder final : public SseReplyDecoder {
 public:
  void on_event(const http::SseItem& item, std::vector<ChatItem>& out) override {
    if (const auto* err = std::get_if<http::SseError>(&item)) {
      // A failed transfer shows the client's own text; malformed input the decoder's.
      out.emplace_back(LlmError::network(err->kind == http::SseError::Kind::Transport ? err->detail : err->text()));
      return;
    }
    ChatItem item_out = decode_gemini_event(std::get<http::SseEvent>(item).data);
    // Only a decoded chunk marked done sets done_. An error item never does.
    if (const auto* chunk = std::get_if<ChatChunk>(&item_out); chunk && chunk->done) done_ = true;
    out.push_back(std::move(item_out));
  }

  void on_end(std::vector<ChatItem>& out) override {
    // exchange sets done_ as it tests it, so a second on_end adds nothing. If a done chunk was
    // already delivered, no closing chunk is added.
    if (std::exchange(done_, true)) return;
    ChatChunk closing;
    closing.finish_reason = FinishReason::stop();
    closing.done = true;
    out.emplace_back(std::move(closing));
  }

 private:
  bool done_ = false;
};

}  // namespace

ChatItem decode_gemini_event(std::string_view data) {
  try {
    return read_gemini_event(data);
  } catch (const JsonError& e) {
    // The message holds the reader's text followed by the whole raw event data.
    return LlmError::provider(fmt::format("decode SSE: {} \xE2\x80\x94 raw: {}", e.what(), data));
  }
}

// ---------------------------------------------------------------------------
// Backend

GeminiBackend::GeminiBackend(std::string base_url, std::string api_key, std::shared_ptr<http::Client> client)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

// This runs first, so a refused model id throws before any request is built or sent.
asio::awaitable<ChatStreamPtr> GeminiBackend::stream_chat(ChatRequest request) {
  check_model_id_for_path(request.model);
  http::Request req;
  req.method = "POST";
  req.url = join_base_url(base_url_, fmt::format("/v1beta/models/{}:streamGenerateContent?alt=sse", request.model));
  req.body = build_gemini_request(request);
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  req.headers.push_back(http::Header{"x-goog-api-key", api_key_, true});
  // A send failure or a status outside 200-299 surfaces here as an LlmError, as the header's
  // Failures section describes.
  http::Response response = co_await open_provider_reply(*client_, std::move(req));
  // AtFinalChunk ends the stream right after the first chunk that is done.
  co_return make_sse_chat_stream(std::move(response), std::make_unique<GeminiReplyDecoder>(),
                                 SseStreamEnd::AtFinalChunk);
}

}  // namespace kestrune::llm
