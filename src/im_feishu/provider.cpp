/*
 * Verifies and decodes Feishu event callbacks and sends replies to Feishu chats. parse_im_webhook
 * runs verify and then decode, so the body is parsed only after the headers' signature matches.
 * decode reads the envelope with one JsonCursor through the helpers in the anonymous namespace,
 * which fill local optionals and presence flags for the checks that follow the read. A delivery
 * carrying a challenge string is answered with that challenge; any other delivery must pass those
 * checks to become an InboundMessage. send_im_reply passes the reply to the shared sink, or to the
 * stub when the sink is null.
 */
#include "im_feishu/provider.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "im_gateway/digest.h"
#include "im_gateway/im_error.h"
#include "im_gateway/platforms.h"
#include "log/log.h"

namespace kestrune::im_feishu {

using im_gateway::ImError;

FeishuProvider::FeishuProvider(std::string verification_token, std::shared_ptr<FeishuApiSink> sink,
                               std::function<int64_t()> clock)
    : verification_token_(std::move(verification_token)), sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string_view FeishuProvider::provider_name() const { return im_gateway::kFeishuProviderName; }

void FeishuProvider::verify(const im_gateway::WebhookRequest& request) const {
  // The clock is read once, before any header is checked, and that single value is what the
  // timestamp window is measured against.
  const int64_t now = clock_();
  auto timestamp = im_gateway::find_header(request.headers, "X-Lark-Request-Timestamp");
  auto nonce = im_gateway::find_header(request.headers, "X-Lark-Request-Nonce");
  auto signature = im_gateway::find_header(request.headers, "X-Lark-Signature");
  // Any of the three headers missing gives the same bad_signature error, so a caller cannot tell
  // which one was absent.
  if (!timestamp || !nonce || !signature) throw ImError::bad_signature();
  auto seconds = im_gateway::parse_signed_decimal(*timestamp);
  // A timestamp that does not parse as a signed decimal fails in exactly the same way as one
  // outside the 300-second window.
  if (!seconds || !im_gateway::within_window(*seconds, now, 300)) throw ImError::bad_signature();
  std::string signed_text;
  signed_text.reserve(timestamp->size() + nonce->size() + verification_token_.size() + request.body.size());
  // The hashed text is the raw header texts (not the parsed number), then the token and the body,
  // with no separators: timestamp "100", nonce "n1", token "tok" and body "{}" hash "100n1tok{}".
  signed_text.append(*timestamp).append(*nonce).append(verification_token_).append(request.body);
  // sha256_hex yields lower-case hex, so a signature sent in upper case does not match.
  if (!im_gateway::constant_time_equals(im_gateway::sha256_hex(signed_text), *signature)) {
    throw ImError::bad_signature();
  }
}

// Absent content gives an empty string. Content that parses as a JSON object with a string member
// text gives that member, so {"text":"hi"} gives hi. Anything else gives the content unchanged:
// text that is not JSON, JSON that is not an object, or an object without a string text.
std::string text_from_content(const std::optional<std::string>& content) {
  if (!content) return {};
  try {
    types::Json doc = types::parse_json(*content);
    if (doc.is_object()) {
      auto it = doc.find("text");
      if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const types::JsonError&) {
    // Not JSON: the content is the text.
  }
  return *content;
}

namespace {

using types::JsonCursor;

// The envelope is read straight from the text, so that every error of the
// decoder (bad syntax, a missing field, a value of the wrong type, a key
// given twice in one object) names the line and column where it was found.

types::Json read_feishu_value(JsonCursor& cur) { return cur.read_value(types::DuplicateKeys::Reject); }

// One object, member by member; a key given twice fails where that key
// ends, as in the reader's own objects.
template <typename Member>
void read_feishu_object(JsonCursor& cur, std::string_view record, Member&& member) {
  // Holds only the keys of this one object; a nested object gets its own list, so the same key may
  // appear at different depths.
  std::vector<std::string> seen;
  cur.read_members(record, [&](const std::string& key) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      // Walks back from the colon over any whitespace to the index just past the key's closing
      // quote, so for `"a" :` the error points at the end of `"a"`, not at the colon.
      size_t key_end = cur.offset() - 1;  // the colon
      while (key_end > 0 && cur.text()[key_end - 1] != '"') --key_end;
      cur.fail_data_at(key_end, fmt::format("duplicate field `{}`", key));
    }
    seen.push_back(key);
    member(key);
  });
}

// As read_feishu_object for a member that may be null (the same as absent);
// false for null.
template <typename Member>
bool read_optional_feishu_object(JsonCursor& cur, std::string_view record, Member&& member) {
  if (cur.peek() == 'n') {
    (void)read_feishu_value(cur);  // null, or the syntax error
    return false;
  }
  read_feishu_object(cur, record, std::forward<Member>(member));
  return true;
}

// A string is read directly. Any other value is read in full first, so null gives nullopt, and a
// number, bool, array or object is reported with its actual type.
std::optional<std::string> read_optional_feishu_string(JsonCursor& cur) {
  if (cur.peek() == '"') return cur.read_string();
  types::Json v = read_feishu_value(cur);
  if (v.is_null()) return std::nullopt;
  cur.fail_data(types::invalid_type_message(v, "a string"));
}

// Unlike the optional form, null here is also a type error.
std::string read_feishu_string(JsonCursor& cur) {
  if (cur.peek() == '"') return cur.read_string();
  types::Json v = read_feishu_value(cur);
  cur.fail_data(types::invalid_type_message(v, "a string"));
}

// A string member of a record: its key and where its value goes.
struct FeishuStringField {
  std::string_view key;
  std::optional<std::string>& value;
};

// A record of one required and one optional string member (the header,
// the message), or null (false). A missing required member fails where the
// record ends, at its closing brace.
bool read_feishu_record(JsonCursor& cur, std::string_view record, FeishuStringField required,
                        FeishuStringField optional) {
  // Unknown members are still read with duplicate keys rejected, so a repeated key anywhere inside
  // them fails the whole decode.
  bool present = read_optional_feishu_object(cur, record, [&](const std::string& key) {
    if (key == required.key) {
      required.value = read_feishu_string(cur);
    } else if (key == optional.key) {
      optional.value = read_optional_feishu_string(cur);
    } else {
      (void)read_feishu_value(cur);
    }
  });
  // A present record therefore always has its required value set, which lets decode move event_id
  // and chat_id out unchecked. A required member given as null fails earlier, in
  // read_feishu_string, as a type error.
  if (present && !required.value) cur.fail_data(fmt::format("missing field `{}`", required.key));
  return present;
}

}  // namespace

im_gateway::WebhookOutcome FeishuProvider::decode(std::string_view body) {
  std::optional<std::string> challenge;
  std::optional<std::string> header_tenant;
  std::optional<std::string> sender_tenant;
  std::optional<std::string> open_id;
  std::optional<std::string> event_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> content;
  // Each has_ flag is true only when its object was present and not null. Each optional holds a
  // string member only when that member was present and not null.
  bool has_header = false, has_event = false, has_sender = false, has_message = false, has_sender_id = false;
  try {
    JsonCursor cur(body);
    read_feishu_object(cur, "struct OuterEnvelope", [&](const std::string& key) {
      if (key == "challenge") {
        // "challenge": null counts as absent, so the body is then decoded as an event.
        challenge = read_optional_feishu_string(cur);
      } else if (key == "header") {
        has_header = read_feishu_record(cur, "struct FeishuHeader", {"event_id", event_id}, {"tenant_key", header_tenant});
      } else if (key == "event") {
        has_event = read_optional_feishu_object(cur, "struct FeishuEventBody", [&](const std::string& k) {
          if (k == "sender") {
            has_sender = read_optional_feishu_object(cur, "struct FeishuSender", [&](const std::string& sk) {
              if (sk == "sender_id") {
                has_sender_id = read_optional_feishu_object(cur, "struct FeishuSenderId", [&](const std::string& ik) {
                  if (ik == "open_id") {
                    open_id = read_optional_feishu_string(cur);
                  } else {
                    (void)read_feishu_value(cur);
                  }
                });
              } else if (sk == "tenant_key") {
                sender_tenant = read_optional_feishu_string(cur);
              } else {
                (void)read_feishu_value(cur);
              }
            });
          } else if (k == "message") {
            has_message = read_feishu_record(cur, "struct FeishuMessage", {"chat_id", chat_id}, {"content", content});
          } else {
            (void)read_feishu_value(cur);
          }
        });
      } else {
        (void)read_feishu_value(cur);
      }
    });
    cur.finish();
  } catch (const types::JsonError& e) {
    // Every syntax, type, duplicate or missing-field error from the reader becomes a Malformed
    // error prefixed "decode envelope: ". The checks below run outside the try, after the whole
    // body has been read.
    throw ImError::malformed(std::string("decode envelope: ") + e.what());
  }
  // A challenge takes precedence over everything else in the body; the header and event are not
  // checked at all.
  if (challenge) return im_gateway::Challenge{std::move(*challenge)};
  if (!has_header) throw ImError::malformed("missing header");
  if (!has_event) throw ImError::malformed("missing event");
  if (!has_sender) throw ImError::malformed("missing sender");
  if (!has_message) throw ImError::malformed("missing message");
  // Covers both a null or absent sender_id and a sender_id without an open_id.
  if (!has_sender_id || !open_id) throw ImError::malformed("missing sender open_id");
  // The sender's tenant_key takes precedence, and the header's is used only when the sender has
  // none: sender t1 with header t2 gives t1.
  std::optional<std::string> tenant = sender_tenant ? sender_tenant : header_tenant;
  if (!tenant) throw ImError::malformed("missing tenant_key");
  return im_gateway::InboundMessage{std::string(im_gateway::kFeishuProviderName),
                                    std::move(*open_id),
                                    std::move(*tenant),
                                    std::move(*chat_id),
                                    text_from_content(content),
                                    std::move(*event_id)};
}

async::Task<im_gateway::WebhookOutcome> FeishuProvider::parse_im_webhook(const im_gateway::WebhookRequest& request) {
  // verify throws before decode is reached, so an unsigned body, even a challenge, is never
  // parsed.
  verify(request);
  co_return decode(request.body);
}

async::Task<types::Json> FeishuProvider::send_im_reply(const im_gateway::OutgoingReply& reply) {
  if (!sink_) co_return im_gateway::stub_reply(kFeishuLogTarget, "feishu reply stub", reply);
  // Copied out of the reply before the co_await, so chat_id is still available in the coroutine
  // for the log line after the send.
  std::string chat_id = reply.conversation_id;
  std::string text = reply.text;
  types::Json answer = co_await sink_->send_feishu_text(chat_id, std::move(text));
  // Reached only when the sink's send did not throw.
  log::info(kFeishuLogTarget, "feishu reply sent", {{"chat_id", chat_id}});
  co_return answer;
}

}  // namespace kestrune::im_feishu
