/*
 * Turns the body of a Bedrock streaming reply into chat chunks, pulled one block at a time. Body
 * bytes go from BedrockChatStream::pull into BedrockStreamReader::feed, which chooses frames or
 * JSON lines, unwraps each event through read_stream_event and decode_base64_strict, and hands the
 * chunk JSON to the Anthropic or Llama decoder. The reader's buffer_, consumed_ offset and
 * stopped_ flag are shared by all of its steps; once stopped_ is set, feed ignores its input and
 * the stream aborts the response. Decoded items wait in a deque in order, and an error item is
 * thrown from next instead of being returned.
 */
#include "llm/bedrock_stream.h"

#include <zlib.h>

#include <deque>
#include <utility>

#include <fmt/format.h>

#include "http/utf8.h"
#include "llm/provider_http.h"
#include "types/json.h"
#include "types/utf8.h"

namespace kestrune::llm {

using types::Json;
using types::JsonCursor;
using types::JsonError;

namespace {

// The 12-byte prelude (total length, headers length, prelude CRC) plus the 4-byte message CRC; a
// smaller declared total cannot hold its own fields, so it is not taken as a frame.
constexpr uint32_t kMinFrame = 16;
// A declared total above 1 MiB is not taken as a frame, so a stray length never makes the reader
// wait for that much input.
constexpr uint32_t kMaxFrame = 1u << 20;

[[noreturn]] void fail_duplicate(const JsonCursor& cur, std::string_view key) {
  cur.fail_data(fmt::format("duplicate field `{}`", key));
}

// A text member that may be null (absent); a member seen before fails.
std::optional<std::string> read_optional_text(JsonCursor& cur, std::string_view key, bool& seen) {
  // The flag is set before the value is read, so a second member of the same name fails even when
  // the first one was null.
  if (std::exchange(seen, true)) fail_duplicate(cur, key);
  if (cur.peek() == '"') return cur.read_string();
  Json v = cur.read_value();
  if (v.is_null()) return std::nullopt;
  // Null alone counts as absent; a number, object, array or boolean fails with a type message.
  cur.fail_data(types::invalid_type_message(v, "a string"));
}

FinishReason anthropic_stop(const std::optional<std::string>& reason) {
  // An absent reason counts as Stop; an unknown one such as "stop_sequence" becomes
  // Other("stop_sequence").
  if (!reason || *reason == "end_turn") return FinishReason::stop();
  if (*reason == "tool_use") return FinishReason::tool_calls();
  if (*reason == "max_tokens") return FinishReason::length();
  return FinishReason::of_other(*reason);
}

ChatChunk chunk_of(std::string delta, std::optional<FinishReason> finish, bool done) {
  ChatChunk c;
  c.delta = std::move(delta);
  c.finish_reason = std::move(finish);
  c.done = done;
  return c;
}

// What an event's payload (or line) holds, read as {"bytes": text} or
// ["text"]: nothing when it is no such event, else the text if present.
std::optional<std::optional<std::string>> read_stream_event(std::string_view text) {
  // The outer optional is empty when the text is not such an event, so the caller hands the text
  // to the chunk decoder as it is.
  try {
    JsonCursor cur(text);
    std::optional<std::string> bytes;
    if (cur.peek() == '[') {
      size_t count = 0;
      cur.read_elements("struct BedrockStreamEvent", [&] {
        // The array form takes exactly one element: ["QQ=="] gives "QQ==", while a second element,
        // or [] (below), fails and so counts as no event.
        if (count++ > 0) cur.fail_data("invalid length 2, expected struct BedrockStreamEvent with 1 element");
        bool seen = false;
        bytes = read_optional_text(cur, "bytes", seen);
      });
      if (count == 0) cur.fail_data("invalid length 0, expected struct BedrockStreamEvent with 1 element");
    } else {
      bool seen = false;
      // Other members are skipped, so {"x":1} is an event without bytes: the outer optional is set
      // and the inner one is empty.
      cur.read_members("struct BedrockStreamEvent", [&](const std::string& key) {
        if (key == "bytes") {
          bytes = read_optional_text(cur, key, seen);
        } else {
          cur.skip_value();
        }
      });
    }
    // Trailing content after the value rejects the whole text as an event.
    cur.finish();
    return bytes;
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// Only the standard alphabet maps; '=' and the URL-safe '-' and '_' give -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<ChatItem> decode_anthropic_bedrock_chunk(std::string_view json) {
  std::optional<std::string> type;
  bool has_delta = false;
  std::optional<std::string> delta_type, stop_reason, text;
  try {
    JsonCursor cur(json);
    bool seen_type = false, seen_delta = false;
    // Fields are gathered first and judged after the parse, so the order of the members does not
    // matter.
    cur.read_members("struct AnthropicBedrockChunk", [&](const std::string& key) {
      if (key == "type") {
        if (std::exchange(seen_type, true)) fail_duplicate(cur, key);
        // Unlike the delta fields, "type" may not be null.
        if (cur.peek() != '"') cur.fail_data(types::invalid_type_message(cur.read_value(), "a string"));
        type = cur.read_string();
      } else if (key == "delta") {
        if (std::exchange(seen_delta, true)) fail_duplicate(cur, key);
        // A null delta leaves has_delta false; a token that only starts with 'n' is rejected by
        // skip_value.
        if (cur.peek() == 'n') {
          cur.skip_value();  // null, or a syntax error
          return;
        }
        has_delta = true;
        bool seen_dt = false, seen_stop = false, seen_text = false;
        cur.read_members("struct AnthropicBedrockDelta", [&](const std::string& k) {
          if (k == "type") {
            delta_type = read_optional_text(cur, k, seen_dt);
          } else if (k == "stop_reason") {
            stop_reason = read_optional_text(cur, k, seen_stop);
          } else if (k == "text") {
            text = read_optional_text(cur, k, seen_text);
          } else {
            cur.skip_value();
          }
        });
      } else {
        cur.skip_value();
      }
    });
    if (!type) cur.fail_data("missing field `type`");
    cur.finish();
  } catch (const JsonError& e) {
    return ChatItem(LlmError::provider(fmt::format("decode anthropic bedrock chunk: {}", e.what())));
  }
  if (*type == "content_block_delta") {
    // Text comes only from a text_delta; a missing or null text gives an empty delta.
    if (!has_delta || delta_type != "text_delta") return std::nullopt;
    return ChatItem(chunk_of(text.value_or(""), std::nullopt, false));
  }
  if (*type == "message_delta") {
    if (!has_delta) return std::nullopt;
    // Ends the reply; for example stop_reason "tool_use" gives ToolCalls and "max_tokens" gives
    // Length.
    return ChatItem(chunk_of("", anthropic_stop(stop_reason), true));
  }
  // The reader stops on whichever done chunk comes first, so any later stop record is never
  // decoded.
  if (*type == "message_stop") return ChatItem(chunk_of("", FinishReason::stop(), true));
  return std::nullopt;
}

ChatItem decode_llama_bedrock_chunk(std::string_view json) {
  std::optional<std::string> generation, stop_reason;
  try {
    JsonCursor cur(json);
    bool seen_generation = false, seen_stop = false;
    cur.read_members("struct LlamaBedrockChunk", [&](const std::string& key) {
      if (key == "generation") {
        generation = read_optional_text(cur, key, seen_generation);
      } else if (key == "stop_reason") {
        stop_reason = read_optional_text(cur, key, seen_stop);
      } else {
        cur.skip_value();
      }
    });
    cur.finish();
  } catch (const JsonError& e) {
    return LlmError::provider(fmt::format("decode llama bedrock chunk: {}", e.what()));
  }
  std::string delta = generation.value_or("");
  // Every record that parses yields an item, even an empty one; a stop_reason makes it the done
  // chunk.
  if (!stop_reason) return chunk_of(std::move(delta), std::nullopt, false);
  // Unknown reasons stay Other; "stop" and "end_of_turn" give Stop, "max_gen_len" and "length"
  // give Length.
  FinishReason finish = FinishReason::of_other(*stop_reason);
  if (*stop_reason == "stop" || *stop_reason == "end_of_turn") finish = FinishReason::stop();
  if (*stop_reason == "max_gen_len" || *stop_reason == "length") finish = FinishReason::length();
  return chunk_of(std::move(delta), std::move(finish), true);
}

std::optional<std::string> decode_base64_strict(std::string_view text, std::string& error) {
  if (text.size() % 4 != 0) {
    error = fmt::format("invalid length {}: not a multiple of 4", text.size());
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // '=' is accepted only in the final group, and only at its third or fourth position.
    const bool last = i + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = base64_value(c);
      // pad > 0 rejects a symbol after '=': "QQ=A" fails with invalid symbol 0x41 at offset 3;
      // "Q===" fails with invalid padding at offset 1.
      if (v[k] < 0 || pad > 0) {
        error = c == '=' ? fmt::format("invalid padding at offset {}", i + k)
                         : fmt::format("invalid symbol 0x{:02X} at offset {}", static_cast<unsigned char>(c), i + k);
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, read as three bytes from high to low.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The bits a short final group leaves unused must be zero.
    if ((pad == 2 && (n & 0xFFFF)) || (pad == 1 && (n & 0xFF))) {
      // "QR==" gives n & 0xFFFF = 0x1000, non-zero, and fails at offset 1; "QQ==" has those bits
      // zero and yields 0x41.
      error = fmt::format("non-zero unused bits in the last symbol at offset {}", i + 3 - pad);
      return std::nullopt;
    }
    // Two '=' leave one byte, one leaves two, none leaves three.
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

uint32_t crc32_ieee(std::string_view bytes) {
  // Starting from 0, zlib's crc32 gives the plain CRC-32 of the bytes.
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Reads four bytes big-endian from `at`; the caller makes sure they exist.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(static_cast<unsigned char>(b[at])) << 24) | (uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | uint32_t(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

void BedrockStreamReader::feed(std::string_view bytes, std::vector<ChatItem>& out) {
  if (stopped_) return;
  buffer_.append(bytes);
  // The choice is made once, from the first byte not yet handled; after that only a failed frame
  // check changes it.
  if (framing_ == Framing::Undetermined) {
    const size_t first = consumed_ < buffer_.size() ? consumed_ : buffer_.size();
    framing_ = (first == buffer_.size() || buffer_[first] == '{' || buffer_[first] == '\n') ? Framing::JsonLines
                                                                                            : Framing::EventStream;
  }
  if (framing_ == Framing::EventStream) {
    extract_frames(out);
  } else {
    extract_lines(out);
  }
  // Drop what has been handled once it is most of the buffer.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
}

void BedrockStreamReader::extract_frames(std::vector<ChatItem>& out) {
  while (!stopped_) {
    const std::string_view rest = std::string_view(buffer_).substr(consumed_);
    if (rest.empty()) return;
    // A '{' or line feed where a frame should start switches to lines, also in the middle of the
    // body.
    bool valid = rest[0] != '{' && rest[0] != '\n';
    uint32_t total = 0;
    if (valid) {
      // The prelude cannot be read yet, so the reader waits for more bytes.
      if (rest.size() < kMinFrame) return;
      total = be32(rest, 0);
      valid = total >= kMinFrame && total <= kMaxFrame;
    }
    // A plausible frame that is still incomplete waits; its CRCs are checked only once all of it
    // is buffered.
    if (valid && rest.size() < total) return;
    uint64_t headers = 0;
    if (valid) {
      headers = be32(rest, 4);
      // headers is 64-bit so that 12 + headers cannot wrap; total 100 with headers 84 gives 96 <=
      // 96, accepted with an empty payload.
      valid = crc32_ieee(rest.substr(0, 8)) == be32(rest, 8) &&
              crc32_ieee(rest.substr(0, total - 4)) == be32(rest, total - 4) && 12 + headers <= uint64_t{total} - 4;
    }
    if (!valid) {
      // Not frames after all: the rest of the body, these bytes included,
      // is read as lines.
      framing_ = Framing::JsonLines;
      extract_lines(out);
      return;
    }
    // The payload lies between the headers and the trailing CRC: total - 12 - headers - 4 bytes.
    const std::string_view payload = rest.substr(12 + headers, total - 16 - headers);
    // consumed_ moves past the frame before decoding, and a stop set by handle_event ends the
    // loop.
    consumed_ += total;
    handle_event(payload, false, out);
  }
}

void BedrockStreamReader::extract_lines(std::vector<ChatItem>& out) {
  while (!stopped_) {
    const size_t end = buffer_.find('\n', consumed_);
    if (end == std::string::npos) return;  // an unfinished line waits
    // Each line is cut from the raw bytes and decoded on its own, so a bad
    // byte can never shift where the next line starts.
    const std::string line = http::lossy_utf8(std::string_view(buffer_).substr(consumed_, end - consumed_));
    consumed_ = end + 1;
    const std::string_view trimmed = types::trim_unicode_white_space(line);
    if (trimmed.empty()) continue;
    handle_event(trimmed, true, out);
  }
}

void BedrockStreamReader::handle_event(std::string_view event, bool is_line, std::vector<ChatItem>& out) {
  auto parsed = read_stream_event(event);
  if (!parsed) {
    decode_chunk(event, out);  // not an event: the chunk itself
    return;
  }
  // A frame without bytes is skipped, but a line such as {"type":"message_stop"} also parses as an
  // event without bytes and must reach the decoder.
  if (!*parsed) {
    if (is_line) decode_chunk(event, out);  // a frame without bytes is skipped
    return;
  }
  std::string error;
  auto json = decode_base64_strict(**parsed, error);
  if (!json) {
    out.emplace_back(LlmError::provider(fmt::format("base64 decode: {}", error)));
    // A base64 failure ends the reply, and later input is ignored.
    stopped_ = true;
    return;
  }
  decode_chunk(*json, out);
}

void BedrockStreamReader::decode_chunk(std::string_view json, std::vector<ChatItem>& out) {
  std::optional<ChatItem> item;
  if (family_ == BedrockModelFamily::Anthropic) {
    item = decode_anthropic_bedrock_chunk(json);
  } else {
    item = decode_llama_bedrock_chunk(json);
  }
  // An Anthropic record that carries nothing (ping, block start) neither adds an item nor changes
  // stopped_.
  if (!item) return;
  if (const auto* chunk = std::get_if<ChatChunk>(&*item)) {
    stopped_ = chunk->done;
  } else {
    stopped_ = true;  // an error ends the reply
  }
  out.push_back(std::move(*item));
}

void BedrockStreamReader::finish(std::vector<ChatItem>& out) {
  // Nothing is added when the reply already ended, for example after a done chunk; otherwise a
  // final Stop chunk closes it.
  if (std::exchange(stopped_, true)) return;
  out.emplace_back(chunk_of("", FinishReason::stop(), true));
}

void BedrockStreamReader::fail(LlmError error, std::vector<ChatItem>& out) {
  // A read failure after the reply has ended is dropped.
  if (std::exchange(stopped_, true)) return;
  out.emplace_back(std::move(error));
}

// ---------------------------------------------------------------------------
// Stream

namespace {

// Pulls body bytes only when the consumer asks for the next item.
class BedrockChatStream final : public ChatStream {
 public:
  BedrockChatStream(http::Response response, BedrockModelFamily family)
      : response_(std::move(response)), reader_(family) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    for (;;) {
      // Items already decoded still come out after the reader stops; an error is thrown at its
      // place in the order.
      if (!pending_.empty()) {
        ChatItem item = std::move(pending_.front());
        pending_.pop_front();
        if (auto* error = std::get_if<LlmError>(&item)) throw std::move(*error);
        co_return std::move(std::get<ChatChunk>(item));
      }
      if (reader_.stopped()) co_return std::nullopt;
      co_await pull();
    }
  }

 private:
  asio::awaitable<void> pull() {
    std::optional<std::string> bytes;
    std::optional<LlmError> failure;
    try {
      // Only HttpError is turned into a body-read failure; any other exception leaves pull.
      bytes = co_await response_.next_chunk();
    } catch (const http::HttpError& e) {
      failure = body_read_error(e);
    }
    // items_ is scratch space, reused on every pull.
    items_.clear();
    if (failure) {
      reader_.fail(std::move(*failure), items_);
    } else if (!bytes) {
      reader_.finish(items_);
    } else {
      reader_.feed(*bytes, items_);
    }
    // Nothing after the reader stops is read: the transfer goes at once.
    if (reader_.stopped()) response_.abort();
    for (auto& item : items_) pending_.push_back(std::move(item));
  }

  http::Response response_;
  BedrockStreamReader reader_;
  std::vector<ChatItem> items_;
  std::deque<ChatItem> pending_;
};

}  // namespace

ChatStreamPtr read_bedrock_stream(http::Response response, BedrockModelFamily family) {
  return std::make_unique<BedrockChatStream>(std::move(response), family);
}

}  // namespace kestrune::llm
