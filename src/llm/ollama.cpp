/*
 * Speaks Ollama's /api/chat protocol. ollama_request_body writes a streaming request, and the
 * reply arrives as newline-delimited JSON. OllamaChatStream pulls body pieces on demand, splits
 * them into lines with NdjsonReader, and gives each line to OllamaStreamDecoder, which parses it
 * through read_line. The decoder holds tool calls back across lines and releases them on the done
 * line or at the end of the body. Decoded items wait in a pending queue, and next() throws errors
 * in the order they were produced.
 */
#include "llm/ollama.h"

#include <deque>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "http/ndjson.h"
#include "http/status.h"
#include "llm/openai_compat.h"
#include "llm/openai_wire.h"
#include "llm/provider_http.h"
#include "llm/wire_json.h"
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

// Ollama takes a call's arguments as a JSON value, not as text.
Json arguments_value(const std::string& text) { return wire::parse_arguments(text).value_or(Json::object()); }

// Each message carries only role, content and tool calls. tool_call_id is not written, and each
// call carries only its name and arguments.
void write_chat_message(std::string& out, const Message& m) {
  out += '{';
  write_key(out, "role");
  types::write_json_string(out, types::to_string(m.role));
  out += ',';
  write_key(out, "content");
  types::write_json_string(out, m.content);
  if (!m.tool_calls.empty()) {
    out += ',';
    write_key(out, "tool_calls");
    out += '[';
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      if (i) out += ',';
      out += '{';
      write_key(out, "function");
      out += '{';
      write_key(out, "name");
      types::write_json_string(out, m.tool_calls[i].name);
      out += ',';
      write_key(out, "arguments");
      // Arguments that parse_arguments cannot read are sent as an empty object.
      types::write_json(out, arguments_value(m.tool_calls[i].arguments));
      out += "}}";
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string ollama_request_body(const ChatRequest& request) {
  std::string out;
  out.reserve(128 + request.messages.size() * 128);
  out += '{';
  write_key(out, "model");
  types::write_json_string(out, request.model);
  out += ',';
  write_key(out, "messages");
  out += '[';
  for (size_t i = 0; i < request.messages.size(); ++i) {
    if (i) out += ',';
    write_chat_message(out, request.messages[i]);
  }
  out += "],";
  write_key(out, "stream");
  // stream is always true, so the reply is read as NDJSON.
  out += "true";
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
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Reply records, read straight from the line so that repeated members and
// wrong types fail the line with the reader's position.

namespace {

[[noreturn]] void fail_repeated_field(JsonCursor& cur, std::string_view key) {
  cur.fail_data(fmt::format("duplicate field `{}`", key));
}

std::string read_string_field(JsonCursor& cur) {
  if (cur.peek() == '"') return cur.read_string();
  Json v = cur.read_value();
  cur.fail_data(types::invalid_type_message(v, "a string"));
}

// The whole value is read before its type is checked, so the error can name what was found.
bool read_bool(JsonCursor& cur) {
  Json v = cur.read_value();
  if (!v.is_boolean()) cur.fail_data(types::invalid_type_message(v, "a boolean"));
  return v.get<bool>();
}

struct IncomingCall {
  std::string name;
  Json arguments;  // null when the member is missing
};

// Keys other than function are skipped. function may appear once and must hold a name. A missing
// arguments member leaves arguments null.
IncomingCall read_call(JsonCursor& cur) {
  IncomingCall call;
  bool seen_function = false;
  cur.read_members("struct OllamaIncomingToolCall", [&](const std::string& key) {
    if (key != "function") return cur.skip_value();
    if (std::exchange(seen_function, true)) fail_repeated_field(cur, key);
    bool seen_name = false, seen_arguments = false;
    cur.read_members("struct OllamaIncomingFn", [&](const std::string& k) {
      if (k == "name") {
        if (std::exchange(seen_name, true)) fail_repeated_field(cur, k);
        call.name = read_string_field(cur);
      } else if (k == "arguments") {
        if (std::exchange(seen_arguments, true)) fail_repeated_field(cur, k);
        call.arguments = cur.read_value();
      } else {
        cur.skip_value();
      }
    });
    if (!seen_name) cur.fail_data("missing field `name`");
  });
  if (!seen_function) cur.fail_data("missing field `function`");
  return call;
}

struct Line {
  std::string content;
  std::vector<IncomingCall> calls;
  bool done = false;
  // The server's own report of a failure: {"error":"..."}.
  std::optional<std::string> error;
};

Line read_line(std::string_view text) {
  Line line;
  JsonCursor cur(text);
  bool seen_message = false, seen_done = false;
  cur.read_members("struct OllamaChunk", [&](const std::string& key) {
    if (key == "message") {
      if (std::exchange(seen_message, true)) fail_repeated_field(cur, key);
      // A null message is accepted and leaves content empty with no calls.
      if (cur.peek() == 'n') {
        cur.skip_value();  // null, or a syntax error
        return;
      }
      bool seen_content = false, seen_calls = false;
      cur.read_members("struct OllamaChunkMessage", [&](const std::string& k) {
        if (k == "content") {
          if (std::exchange(seen_content, true)) fail_repeated_field(cur, k);
          line.content = read_string_field(cur);
        } else if (k == "tool_calls") {
          if (std::exchange(seen_calls, true)) fail_repeated_field(cur, k);
          cur.read_elements("a sequence", [&] { line.calls.push_back(read_call(cur)); });
        } else {
          cur.skip_value();
        }
      });
    } else if (key == "done") {
      if (std::exchange(seen_done, true)) fail_repeated_field(cur, key);
      line.done = read_bool(cur);
    } else if (key == "error") {
      // line.error itself serves as the seen flag for this key.
      if (line.error) fail_repeated_field(cur, key);
      if (cur.peek() == '"') {
        line.error = cur.read_string();
      } else {
        // A non-string error is kept as its JSON text.
        line.error = types::to_json_text(cur.read_value());
      }
    } else {
      cur.skip_value();
    }
  });
  // A line that carries an error needs no done, but any other line must have one. finish() then
  // rejects trailing text.
  if (!seen_done && !line.error) cur.fail_data("missing field `done`");
  cur.finish();
  return line;
}

}  // namespace

// A line that fails to parse becomes a Provider error and leaves held_ untouched, so earlier calls
// can still be released.
void OllamaStreamDecoder::on_line(std::string_view text, std::vector<ChatItem>& out) {
  Line line;
  try {
    line = read_line(text);
  } catch (const JsonError& e) {
    out.emplace_back(LlmError::provider(fmt::format("decode: {}", e.what())));
    return;
  }
  if (line.error) {
    out.emplace_back(LlmError::provider(std::move(*line.error)));
    return;
  }
  for (auto& call : line.calls) {
    ToolCall c;
    // Ids count the calls held since the last release, across lines. For example, two calls on one
    // line and one on the next get call_0, call_1 and call_2.
    c.id = fmt::format("call_{}", held_.size());
    c.name = std::move(call.name);
    c.arguments = types::to_json_text(call.arguments);
    held_.push_back(std::move(c));
  }
  ChatChunk chunk;
  chunk.delta = std::move(line.content);
  chunk.done = line.done;
  // A done line releases every held call, with finish reason ToolCalls when there are any and Stop
  // otherwise.
  if (line.done) {
    chunk.tool_calls = std::exchange(held_, {});
    if (!chunk.tool_calls.empty()) {
      chunk.finish_reason = FinishReason::tool_calls();
    } else {
      chunk.finish_reason = FinishReason::stop();
    }
  }
  out.emplace_back(std::move(chunk));
}

// Runs when the body ends or a read fails. Calls still held go out in a closing done chunk. With
// no held calls nothing is added, even if no done line ever came.
void OllamaStreamDecoder::on_end(std::vector<ChatItem>& out) {
  if (held_.empty()) return;
  ChatChunk chunk;
  chunk.tool_calls = std::exchange(held_, {});
  chunk.finish_reason = FinishReason::tool_calls();
  chunk.done = true;
  out.emplace_back(std::move(chunk));
}

// ---------------------------------------------------------------------------
// Backend

namespace {

// Pulls body bytes only when the reader asks for the next item, so the reply
// is decoded as it arrives. Lines split across body pieces are joined again.
class OllamaChatStream final : public ChatStream {
 public:
  explicit OllamaChatStream(http::Response response) : response_(std::move(response)) {}

  // An error is thrown only when it reaches the front of the queue, so chunks decoded before it
  // are delivered first.
  asio::awaitable<std::optional<ChatChunk>> next() override {
    for (;;) {
      if (!pending_.empty()) {
        ChatItem item = std::move(pending_.front());
        pending_.pop_front();
        if (auto* error = std::get_if<LlmError>(&item)) throw std::move(*error);
        co_return std::move(std::get<ChatChunk>(item));
      }
      // The stream stops only after the queue has been drained.
      if (ended_) co_return std::nullopt;
      co_await pull();
    }
  }

 private:
  asio::awaitable<void> pull() {
    std::optional<std::string> bytes;
    std::optional<LlmError> failure;
    try {
      // A read failure is kept rather than thrown, so lines already buffered can still be decoded.
      bytes = co_await response_.next_chunk();
    } catch (const http::HttpError& e) {
      failure = body_read_error(e);
    }
    // lines_ and items_ are scratch buffers reused on each pull.
    lines_.clear();
    items_.clear();
    if (bytes) {
      ndjson_.feed(*bytes, lines_);
    } else {
      // With no bytes, whether from the end of the body or a failure, finish flushes a last line
      // that has no newline.
      ndjson_.finish(lines_);
    }
    for (auto& line : lines_) {
      if (auto* text = std::get_if<std::string>(&line)) {
        decoder_.on_line(*text, items_);
      } else {
        items_.emplace_back(LlmError::provider(fmt::format("decode: {}", std::get<http::NdjsonError>(line).detail)));
      }
    }
    if (failure) {
      // The transfer is over: what was read stands, then the failure, then
      // the calls still held back.
      items_.emplace_back(std::move(*failure));
    }
    // on_end runs once, because ended_ stops any further pulls.
    if (failure || !bytes) {
      decoder_.on_end(items_);
      ended_ = true;
    }
    for (auto& item : items_) pending_.push_back(std::move(item));
  }

  http::Response response_;
  http::NdjsonReader ndjson_;
  OllamaStreamDecoder decoder_;
  std::vector<http::NdjsonItem> lines_;
  std::vector<ChatItem> items_;
  std::deque<ChatItem> pending_;
  bool ended_ = false;
};

}  // namespace

OllamaBackend::OllamaBackend(std::string base_url, std::shared_ptr<http::Client> client)
    : base_url_(std::move(base_url)), client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

asio::awaitable<ChatStreamPtr> OllamaBackend::stream_chat(ChatRequest request) {
  http::Request req;
  req.method = "POST";
  req.url = join_base_url(base_url_, "/api/chat");
  req.body = ollama_request_body(request);
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  http::Response response = co_await send_provider_request(*client_, std::move(req));
  // The status is checked before any stream exists, so a reply outside 200-299 fails stream_chat
  // itself, with only the status text.
  uint16_t status = response.status();
  if (status < 200 || status > 299) {
    // The body is not needed: dropping the response aborts the transfer.
    throw LlmError::provider(fmt::format("status {}", http::status_text(status)));
  }
  co_return std::make_unique<OllamaChatStream>(std::move(response));
}

}  // namespace kestrune::llm
