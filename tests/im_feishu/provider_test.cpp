// The Feishu adapter's verification and decoding.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "im_feishu/provider.h"
#include "im_gateway/digest.h"
#include "im_gateway/im_error.h"

using namespace kestrune;
using namespace kestrune::im_feishu;
using im_gateway::ImError;
using im_gateway::WebhookRequest;

namespace {

// The provider's clock is fixed at this value; timestamps within 300 s of it pass the window.
constexpr int64_t kNow = 1700000000;
const std::string kToken = "verif-token-s3cret";

async::Runtime& feishu_runtime() {
  static async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  return rt;
}

// The signature the provider expects: lowercase hex SHA-256 over timestamp, nonce, verification
// token and body, concatenated in that order.
std::string sign(const std::string& ts, const std::string& nonce, const std::string& body) {
  return im_gateway::sha256_hex(ts + nonce + kToken + body);
}

// The headers are built in a fixed order (timestamp, nonce, signature), which the cases below rely
// on when they index or pop them.
WebhookRequest signed_request(const std::string& body, const std::string& ts = std::to_string(kNow)) {
  return WebhookRequest{{{"x-lark-request-timestamp", ts},
                         {"x-lark-request-nonce", "n1"},
                         {"x-lark-signature", sign(ts, "n1", body)}},
                        body};
}

// The outcome's short form: "challenge:x", "inbound:<fields|>", "bad signature", "malformed:<text>".
std::string outcome_of(const WebhookRequest& request) {
  // A fresh provider per call, with no sink and the fixed clock, so each outcome depends only on
  // the request.
  FeishuProvider provider(kToken, nullptr, [] { return kNow; });
  try {
    auto outcome = feishu_runtime().run(provider.parse_im_webhook(request));
    if (auto* c = std::get_if<im_gateway::Challenge>(&outcome)) return "challenge:" + c->value;
    // Any outcome other than Challenge is taken to be an InboundMessage; std::get throws on
    // anything else, and that exception is not an ImError, so it escapes.
    auto& m = std::get<im_gateway::InboundMessage>(outcome);
    return "inbound:" + m.provider + "|" + m.user_external_id + "|" + m.tenant_external_id + "|" + m.conversation_id +
           "|" + m.text + "|" + m.event_id;
  } catch (const ImError& e) {
    // Every ImError kind other than BadSignature collapses to "malformed:" plus its detail.
    if (e.kind() == ImError::Kind::BadSignature) return "bad signature";
    return "malformed:" + e.detail();
  }
}

// The sender tenant "ts" and header tenant "th" differ, so the outcome shows which one was used;
// passing "" removes either.
std::string event(const std::string& message_fields, const std::string& sender_tenant = R"(,"tenant_key":"ts")",
                  const std::string& header_extra = R"(,"tenant_key":"th")") {
  return R"({"header":{"event_id":"ev1")" + header_extra +
         R"(},"event":{"sender":{"sender_id":{"open_id":"ou_1"})" + sender_tenant + R"(},"message":{"chat_id":"oc_1")" +
         message_fields + "}}}";
}

}  // namespace

TEST(FeishuVerify, SignatureHeadersAndTimeWindow) {
  const std::string body = event(R"(,"content":"{\"text\":\"hi\"}")");
  // The sender's tenant wins over the header's, and the string text field inside the content JSON
  // becomes the message text.
  EXPECT_EQ(outcome_of(signed_request(body)), "inbound:feishu|ou_1|ts|oc_1|hi|ev1");

  struct Case {
    std::string what;
    WebhookRequest request;
    bool passes;
  };
  // Copies a correctly signed request and applies one change to it.
  auto with = [&](std::function<void(WebhookRequest&)> change) {
    auto r = signed_request(body);
    change(r);
    return r;
  };
  // The window is inclusive at 300 s on either side. The timestamp must be an optional sign
  // followed by digits only. Header names match in any case, and the first of a repeated header is
  // used. The signature must be lowercase hex over the unmodified body and header values.
  const std::vector<Case> cases = {
      {"300 s before", signed_request(body, std::to_string(kNow - 300)), true},
      {"300 s after", signed_request(body, std::to_string(kNow + 300)), true},
      {"301 s before", signed_request(body, std::to_string(kNow - 301)), false},
      {"301 s after", signed_request(body, std::to_string(kNow + 301)), false},
      {"explicit plus", signed_request(body, "+" + std::to_string(kNow)), true},
      {"leading blank", signed_request(body, " " + std::to_string(kNow)), false},
      {"empty timestamp", signed_request(body, ""), false},
      {"lone sign", signed_request(body, "-"), false},
      {"exponent", signed_request(body, "1.7e9"), false},
      {"far past", signed_request(body, "-9223372036854775808"), false},
      {"missing nonce", with([](auto& r) { r.headers.erase(r.headers.begin() + 1); }), false},
      {"missing signature", with([](auto& r) { r.headers.pop_back(); }), false},
      {"names in any case", with([](auto& r) { r.headers[0].first = "X-LARK-Request-Timestamp"; }), true},
      {"upper-case hex", with([](auto& r) {
         for (auto& c : r.headers[2].second) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       false},
      {"body changed", with([](auto& r) { r.body += " "; }), false},
      {"first header wins", with([](auto& r) { r.headers.push_back({"x-lark-signature", "0"}); }), true},
      {"emptied value", with([](auto& r) { r.headers[1].second.clear(); }), false},
  };
  for (const auto& c : cases) {
    // Only whether verification passed is checked; a passing request may still decode to any
    // outcome.
    EXPECT_EQ(outcome_of(c.request) != "bad signature", c.passes) << c.what;
  }
}

TEST(FeishuDecode, ChallengesEnvelopesAndTheirTexts) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  // A challenge is answered even when a header is present, while a null challenge counts as absent
  // and decoding goes on to the envelope. The header's tenant is used when the sender has none.
  // Content whose JSON holds a string text gives that text untrimmed; any other content string is
  // kept whole, and null content gives empty text.
  const std::vector<Case> cases = {
      {R"({"challenge":"x\"y","type":"url_verification","token":"whatever"})", "challenge:x\"y"},
      {R"({"challenge":"c","header":{"event_id":"e"}})", "challenge:c"},
      {R"({"challenge":null})", "malformed:missing header"},
      {R"({"header":{"event_id":"e"}})", "malformed:missing event"},
      {R"({"header":{"event_id":"e"},"event":{}})", "malformed:missing sender"},
      {R"({"header":{"event_id":"e"},"event":{"sender":{}}})", "malformed:missing message"},
      {R"({"header":{"event_id":"e"},"event":{"sender":{},"message":{"chat_id":"c"}}})",
       "malformed:missing sender open_id"},
      {R"({"header":{"event_id":"e"},"event":{"sender":{"sender_id":{}},"message":{"chat_id":"c"}}})",
       "malformed:missing sender open_id"},
      {event("", ""), "inbound:feishu|ou_1|th|oc_1||ev1"},
      {event("", "", ""), "malformed:missing tenant_key"},
      {event(R"(,"content":"{\"text\":\" a <at> b \"}")"), "inbound:feishu|ou_1|ts|oc_1| a <at> b |ev1"},
      {event(R"(,"content":"{\"image_key\":\"k\"}")"), "inbound:feishu|ou_1|ts|oc_1|{\"image_key\":\"k\"}|ev1"},
      {event(R"(,"content":"{\"text\":5}")"), "inbound:feishu|ou_1|ts|oc_1|{\"text\":5}|ev1"},
      {event(R"(,"content":"plain words")"), "inbound:feishu|ou_1|ts|oc_1|plain words|ev1"},
      {event(R"(,"content":null)"), "inbound:feishu|ou_1|ts|oc_1||ev1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(signed_request(c.body)), c.outcome) << c.body;

  // Undecodable bodies: the decoder's message after the prefix.
  for (const std::string& body : {std::string("not json"), std::string(R"({"header":{}})"),
                                 std::string(R"({"challenge":"a","challenge":"b"})"), std::string(R"({"header":5})"),
                                 std::string(R"({"challenge":"a"} x)"), std::string("[]")}) {
    // Each of these bodies fails decoding, so the detail starts with the "decode envelope: "
    // prefix.
    EXPECT_EQ(outcome_of(signed_request(body)).rfind("malformed:decode envelope: ", 0), 0u) << body;
  }
  EXPECT_EQ(outcome_of(signed_request(R"({"header":{}})")),
            "malformed:decode envelope: missing field `event_id` at line 1 column 12");

  // Every kind of decoding error names where it was found, as a syntax
  // error does: the line, and the column of the last byte read (for a
  // missing field, the object's closing brace).
  struct Undecodable {
    const char* kind;
    std::string body;
    std::string message;
  };
  const std::vector<Undecodable> undecodable = {
      {"syntax", "{\n  \"header\": {\"event_id\": \"e\",}\n}", "trailing comma at line 2 column 30"},
      {"syntax at the end", "{\"challenge\":\"a\"} x", "trailing characters at line 1 column 19"},
      {"missing field", "{\n  \"header\": {\"tenant_key\": \"t\"}\n}", "missing field `event_id` at line 2 column 31"},
      {"missing field deeper",
       "{\"header\":{\"event_id\":\"e\"},\n\"event\":{\"message\":{\"content\":null}}}",
       "missing field `chat_id` at line 2 column 35"},
      {"wrong type",
       "{\n  \"header\": {\"event_id\": \"e\"},\n  \"event\": {\"message\": {\"chat_id\": 7}}\n}",
       "invalid type: integer `7`, expected a string at line 3 column 36"},
      {"wrong type of a record", "{\"header\":5}", "invalid type: integer `5`, expected struct FeishuHeader at line 1 column 11"},
      {"wrong type of the envelope", "[]", "invalid type: sequence, expected struct OuterEnvelope at line 1 column 2"},
      {"key given twice", "{\"challenge\":\"a\",\n\"challenge\":\"b\"}", "duplicate field `challenge` at line 2 column 11"},
  };
  for (const auto& u : undecodable) {
    // For example, in {"challenge":"a"} x the object takes columns 1 to 17, so the stray x is the
    // last byte read, at column 19.
    EXPECT_EQ(outcome_of(signed_request(u.body)), "malformed:decode envelope: " + u.message) << u.kind;
  }

  // An unsigned challenge is refused.
  auto unsigned_challenge = signed_request(R"({"challenge":"x"})");
  // With no headers the request fails verification before any challenge is looked at, so even a
  // challenge gets only "bad signature".
  unsigned_challenge.headers.clear();
  EXPECT_EQ(outcome_of(unsigned_challenge), "bad signature");
}
