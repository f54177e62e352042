/*
 * Verifies and decodes inbound DingTalk robot callbacks and sends replies back. verify takes the
 * timestamp and signature from headers or from a query text header, checks the timestamp against
 * the clock, and compares a recomputed HMAC signature in constant time. decode turns the JSON
 * payload into an InboundMessage whose conversation id packs the kind, the DingTalk conversation
 * and the sender. When a reply goes out, parse_dingtalk_conversation reads that id back, and
 * DingTalkApiSink uses it to pick the user or group endpoint after taking a token from its cache.
 * With no sink, replies go to a stub.
 */
#include "im_dingtalk/provider.h"

#include <optional>
#include <utility>

#include "im_gateway/digest.h"
#include "im_gateway/im_error.h"
#include "im_gateway/json_fields.h"
#include "im_gateway/platforms.h"
#include "log/log.h"
#include "types/base64.h"
#include "types/utf8.h"

namespace kestrune::im_dingtalk {

using im_gateway::ImError;

// The secret is both the HMAC key and the last line of the signed text: timestamp "123" signs
// "123\n<secret>". A 32-byte digest in padded standard base64 is 44 characters, which is the
// length verify insists on.
std::string dingtalk_signature(std::string_view timestamp, std::string_view secret) {
  std::string signed_text;
  signed_text.reserve(timestamp.size() + 1 + secret.size());
  signed_text.append(timestamp).append("\n").append(secret);
  return types::encode_base64(im_gateway::hmac_sha256(secret, signed_text), types::Base64Alphabet::Standard,
                              types::Base64Padding::Canonical);
}

namespace {

// Returns -1 for a non-hex character, which percent_decode treats as "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; any other "%" stays as it is; "+" stays "+".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // "a%2Bb" gives "a+b". "%zz" and a "%" too near the end are copied unchanged. "+" is not
    // turned into a space, unlike form decoding.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

struct SignatureParams {
  std::string timestamp;
  std::string sign;
};

// The timestamp and signature of the query text in `x-dingtalk-query`.
std::optional<SignatureParams> query_params(std::string_view query) {
  std::optional<std::string> timestamp, sign;
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = piece.substr(0, eq);
    std::string value = percent_decode(piece.substr(eq + 1));
    if (!types::is_valid_utf8(value)) return std::nullopt;
    if (key == "timestamp") timestamp = std::move(value);
    if (key == "sign") sign = std::move(value);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!timestamp || !sign) return std::nullopt;
  return SignatureParams{std::move(*timestamp), std::move(*sign)};
}

constexpr std::string_view kSinglePrefix = "dingtalk:single:";
constexpr std::string_view kGroupPrefix = "dingtalk:group:";

// Used only for the log field.
std::string_view kind_name(DingTalkConversation::Kind kind) {
  return kind == DingTalkConversation::Kind::Group ? "Group" : "Single";
}

}  // namespace

// The prefix must match at position 0, and the rest splits at the first '|'. The conversation part
// therefore cannot hold '|', while the user part may. "dingtalk:group:c1|u1" gives Group, "c1",
// "u1"; empty parts are accepted.
DingTalkConversation parse_dingtalk_conversation(std::string_view conversation_id) {
  DingTalkConversation out;
  std::string_view rest;
  if (conversation_id.rfind(kSinglePrefix, 0) == 0) {
    out.kind = DingTalkConversation::Kind::Single;
    rest = conversation_id.substr(kSinglePrefix.size());
  } else if (conversation_id.rfind(kGroupPrefix, 0) == 0) {
    out.kind = DingTalkConversation::Kind::Group;
    rest = conversation_id.substr(kGroupPrefix.size());
  } else {
    throw ImError::transport("unrecognised dingtalk conversation_id format: " + std::string(conversation_id));
  }
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) {
    throw ImError::transport("unrecognised dingtalk conversation_id format: " + std::string(conversation_id));
  }
  out.conversation = std::string(rest.substr(0, bar));
  out.user = std::string(rest.substr(bar + 1));
  return out;
}

// api is copied, not moved, into the fetcher lambda, so the cache keeps its own reference. The key
// and secret are moved into that lambda and live only there.
DingTalkApiSink::DingTalkApiSink(std::shared_ptr<DingTalkApi> api, std::string app_key, std::string api_secret,
                                 std::string robot_code, im_gateway::AccessTokenCache::Now now)
    : api_(api),
      robot_code_(std::move(robot_code)),
      tokens_(
          [api, app_key = std::move(app_key),
           api_secret = std::move(api_secret)]() -> async::Task<im_gateway::FetchedToken> {
            return api->fetch_dingtalk_access_token(app_key, api_secret);
          },
          std::move(now)) {}

async::Task<types::Json> DingTalkApiSink::send(std::string conversation_id, std::string text) {
  // The token is obtained before the id is parsed, so a malformed id can still cost a token fetch.
  std::string token = co_await tokens_.token();
  DingTalkConversation target = parse_dingtalk_conversation(conversation_id);
  types::Json answer;
  // Groups are addressed by the conversation part, single chats by the user part alone; the
  // conversation part is still logged.
  if (target.kind == DingTalkConversation::Kind::Group) {
    answer = co_await api_->send_dingtalk_to_group(std::move(token), robot_code_, target.conversation, std::move(text));
  } else {
    std::vector<std::string> users{target.user};
    answer = co_await api_->send_dingtalk_to_users(std::move(token), robot_code_, std::move(users), std::move(text));
  }
  log::info(kDingTalkLogTarget, "dingtalk reply sent", {{"conv", target.conversation}, {"kind", kind_name(target.kind)}});
  co_return answer;
}

DingTalkProvider::DingTalkProvider(std::string app_secret, std::shared_ptr<DingTalkApiSink> sink,
                                   std::function<int64_t()> clock)
    : app_secret_(std::move(app_secret)), sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string_view DingTalkProvider::provider_name() const { return im_gateway::kDingTalkProviderName; }

void DingTalkProvider::verify(const im_gateway::WebhookRequest& request) const {
  // The clock is read once, before any header lookup.
  const int64_t now = clock_();
  auto timestamp = im_gateway::find_header(request.headers, "X-Dingtalk-Timestamp");
  auto sign = im_gateway::find_header(request.headers, "X-Dingtalk-Sign");
  SignatureParams params;
  // Headers are used only when both are present. If either is missing, both values come from the
  // query header instead.
  if (timestamp && sign) {
    params = SignatureParams{std::move(*timestamp), std::move(*sign)};
  } else {
    auto query = im_gateway::find_header(request.headers, "x-dingtalk-query");
    if (!query) throw ImError::bad_signature();
    auto from_query = query_params(*query);
    if (!from_query) throw ImError::bad_signature();
    params = std::move(*from_query);
  }
  auto millis = im_gateway::parse_signed_decimal(params.timestamp);
  // The timestamp is in milliseconds and is truncated to seconds before the 300-second window
  // check against the clock.
  if (!millis || !im_gateway::within_window(*millis / 1000, now, 300)) throw ImError::bad_signature();
  const std::string expected = dingtalk_signature(params.timestamp, app_secret_);
  // A sign of the wrong length is rejected before comparing. Every failed check throws the same
  // bad_signature, so the caller cannot tell which one failed.
  if (params.sign.size() != 44 || !im_gateway::constant_time_equals(expected, params.sign)) {
    throw ImError::bad_signature();
  }
}

im_gateway::InboundMessage DingTalkProvider::decode(std::string_view body) {
  using im_gateway::optional_string;
  std::optional<std::string> msgtype, content, conversation_id, conversation_type, sender_id, staff_id, corp_id, msg_id;
  try {
    types::Json doc = types::parse_json(body, {.duplicates = types::DuplicateKeys::Reject});
    im_gateway::expect_object(doc, "DingTalkPayload");
    msgtype = optional_string(doc, "msgtype");
    // text.content is optional; without it the message content becomes the empty string.
    if (const auto* text = im_gateway::optional_object(doc, "text", "TextBody")) content = optional_string(*text, "content");
    conversation_id = optional_string(doc, "conversationId");
    conversation_type = optional_string(doc, "conversationType");
    sender_id = optional_string(doc, "senderId");
    staff_id = optional_string(doc, "senderStaffId");
    corp_id = optional_string(doc, "senderCorpId");
    msg_id = optional_string(doc, "msgId");
  } catch (const types::JsonError& e) {
    throw ImError::malformed(std::string("decode payload: ") + e.what());
  }
  if (!msgtype) throw ImError::malformed("missing msgtype");
  if (*msgtype != "text") throw ImError::malformed("unsupported msgtype: " + *msgtype);
  if (!conversation_id) throw ImError::malformed("missing conversationId");
  // The staff id is preferred over the plain sender id.
  std::optional<std::string> sender = staff_id ? staff_id : sender_id;
  if (!sender) throw ImError::malformed("missing sender id");
  if (!corp_id) throw ImError::malformed("missing senderCorpId");
  if (!msg_id) throw ImError::malformed("missing msgId");
  // conversationType "2" selects the group prefix; any other value, or none, gives single. Type
  // "2", conversationId "c1" and staff id "s1" produce "dingtalk:group:c1|s1", which
  // parse_dingtalk_conversation splits back.
  const std::string_view prefix = conversation_type == std::optional<std::string>("2") ? kGroupPrefix : kSinglePrefix;
  return im_gateway::InboundMessage{std::string(im_gateway::kDingTalkProviderName),
                                    *sender,
                                    std::move(*corp_id),
                                    std::string(prefix) + *conversation_id + "|" + *sender,
                                    content.value_or(std::string()),
                                    std::move(*msg_id)};
}

async::Task<im_gateway::WebhookOutcome> DingTalkProvider::parse_im_webhook(const im_gateway::WebhookRequest& request) {
  // Verification runs before decoding, so an unverified body is never parsed.
  verify(request);
  co_return decode(request.body);
}

async::Task<types::Json> DingTalkProvider::send_im_reply(const im_gateway::OutgoingReply& reply) {
  // Without a sink the reply is only stubbed and no token is fetched.
  if (!sink_) co_return im_gateway::stub_reply(kDingTalkLogTarget, "dingtalk reply stub", reply);
  std::string conversation_id = reply.conversation_id;
  std::string text = reply.text;
  types::Json answer = co_await sink_->send(std::move(conversation_id), std::move(text));
  co_return answer;
}

}  // namespace kestrune::im_dingtalk
