// The DingTalk adapter: verification (headers or the query form), the
// payload, replies through the token cache, and the API client's texts
// against a loopback stand-in.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

#include "async/runtime.h"
#include "async/task.h"
#include "http/fixture_server.h"
#include "im_dingtalk/client.h"
#include "im_dingtalk/provider.h"
#include "im_gateway/im_error.h"
#include "im_gateway/im_log_lines.h"
#include "log/log.h"

using namespace kestrune;
using namespace kestrune::im_dingtalk;
using fixture::FixtureServer;
using fixture::ScriptedResponse;
using im_gateway::ImError;
using im_gateway::WebhookRequest;

namespace {

// The provider's clock, in seconds. The verification window cases are measured in milliseconds
// around kNow * 1000.
constexpr int64_t kNow = 1700000000;
const std::string kAppSecret = "ding-app-s3cret";
const std::string kAccessToken = "ding-acc3ss-token";

// One runtime is shared by every test in this file and created on first use. run blocks until the
// awaitable completes on it.
async::Runtime& ding_runtime() {
  static async::Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
  return rt;
}

template <typename T>
T run(asio::awaitable<T> task) {
  return ding_runtime().run(std::move(task));
}

// Parses the request with a provider that has no sink and a fixed clock, and joins the message
// fields with "|". A BadSignature error becomes "bad signature" and any other ImError becomes
// "malformed:" plus its detail; other exceptions propagate.
std::string outcome_of(const WebhookRequest& request) {
  DingTalkProvider provider(kAppSecret, nullptr, [] { return kNow; });
  try {
    auto outcome = run(provider.parse_im_webhook(request));
    auto& m = std::get<im_gateway::InboundMessage>(outcome);
    return m.provider + "|" + m.user_external_id + "|" + m.tenant_external_id + "|" + m.conversation_id + "|" + m.text +
           "|" + m.event_id;
  } catch (const ImError& e) {
    if (e.kind() == ImError::Kind::BadSignature) return "bad signature";
    return "malformed:" + e.detail();
  }
}

const std::string kBody =
    R"({"msgtype":"text","text":{"content":" hi "},"conversationId":"cid1","senderStaffId":"u1","senderCorpId":"corp1","msgId":"m1"})";

// Signs with the same secret the provider checks, so only the timestamp and later edits decide the
// outcome. headers[1] is the signature header, which several cases change.
WebhookRequest header_signed(const std::string& ts, const std::string& body = kBody) {
  return WebhookRequest{{{"x-dingtalk-timestamp", ts}, {"x-dingtalk-sign", dingtalk_signature(ts, kAppSecret)}}, body};
}

WebhookRequest query_signed(const std::string& query, const std::string& body = kBody) {
  return WebhookRequest{{{"x-dingtalk-query", query}}, body};
}

// Percent-encodes only '+', '/' and '=', writing '=' with lower-case hex; the query cases expect
// the provider to decode this form.
std::string encode_sign(std::string sign) {
  std::string out;
  for (char c : sign) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3d";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A timestamp whose signature holds both "+" and "/" (found by search).
std::string timestamp_with_plus_and_slash() {
  // Walks milliseconds upward from kNow * 1000 and returns the first timestamp whose signature
  // contains both characters, so the query cases exercise decoding of each.
  for (int64_t ms = kNow * 1000;; ++ms) {
    std::string sig = dingtalk_signature(std::to_string(ms), kAppSecret);
    if (sig.find('+') != std::string::npos && sig.find('/') != std::string::npos) return std::to_string(ms);
  }
}

// A DingTalkApi that records calls; token fetches are counted.
class FakeDingTalkApi final : public DingTalkApi {
 public:
  // Each fetch returns "tok<n>" for the n-th fetch, so the send log shows which fetch a reply
  // used.
  std::atomic<int> fetches{0};
  std::atomic<int64_t> lifetime{7200};
  std::mutex mu;
  std::vector<std::string> sends;

  async::Task<im_gateway::FetchedToken> fetch_dingtalk_access_token(std::string, std::string) override {
    int n = ++fetches;
    auto ex = co_await asio::this_coro::executor;
    // Yields to the executor twenty times before answering. This keeps the fetch pending long
    // enough for a second, concurrent reply to reach the token cache.
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return im_gateway::FetchedToken{"tok" + std::to_string(n), lifetime.load()};
  }
  async::Task<types::Json> send_dingtalk_to_users(std::string token, std::string, std::vector<std::string> users,
                                                  std::string) override {
    std::lock_guard lk(mu);
    // Records the token, the first user (empty when the list is empty) and the user count.
    sends.push_back("users " + token + " [" + (users.empty() ? "" : users[0]) + "] n=" + std::to_string(users.size()));
    co_return types::Json::object();
  }
  async::Task<types::Json> send_dingtalk_to_group(std::string token, std::string, std::string group,
                                                  std::string) override {
    std::lock_guard lk(mu);
    sends.push_back("group " + token + " " + group);
    co_return types::Json::object();
  }
};

// Returns "ok" or the ImError detail; other exceptions propagate.
std::string reply_failure(DingTalkProvider& provider, std::string conversation_id) {
  try {
    run(provider.send_im_reply(im_gateway::OutgoingReply{std::move(conversation_id), "hi"}));
    return "ok";
  } catch (const ImError& e) {
    return e.detail();
  }
}

}  // namespace

TEST(DingTalkVerify, HeadersOrTheQueryFormAndTheMillisecondWindow) {
  const std::string now_ms = std::to_string(kNow * 1000);
  // The conversation id itself contains a pipe: it is "dingtalk:single:cid1|u1", with the sender
  // appended. The text keeps its surrounding blanks.
  EXPECT_EQ(outcome_of(header_signed(now_ms)), "dingtalk|u1|corp1|dingtalk:single:cid1|u1| hi |m1");

  const std::string tricky = timestamp_with_plus_and_slash();
  const std::string tricky_sig = dingtalk_signature(tricky, kAppSecret);
  struct Case {
    std::string what;
    WebhookRequest request;
    bool passes;
  };
  auto with = [](WebhookRequest r, std::function<void(WebhookRequest&)> change) {
    change(r);
    return r;
  };
  // Accepted timestamps run from 300000 ms below kNow * 1000 through 300999 ms above it, and one
  // millisecond further fails on either side. A value in seconds falls far below the window, and
  // 20 digits overflow.
  const std::vector<Case> cases = {
      {"lower edge", header_signed(std::to_string(kNow * 1000 - 300000)), true},
      {"upper edge", header_signed(std::to_string(kNow * 1000 + 300999)), true},
      {"below", header_signed(std::to_string(kNow * 1000 - 300001)), false},
      {"above", header_signed(std::to_string(kNow * 1000 + 301000)), false},
      {"leading plus is signed", header_signed("+" + now_ms), true},
      {"seconds, not milliseconds", header_signed(std::to_string(kNow)), false},
      {"overflow", header_signed("99999999999999999999"), false},
      {"lower-cased signature", with(header_signed(now_ms), [](auto& r) {
         // Changing the case of the signature makes it fail, so the comparison is case-sensitive.
         for (auto& c : r.headers[1].second) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       }),
       false},
      {"trailing blank", with(header_signed(now_ms), [](auto& r) { r.headers[1].second += " "; }), false},
      {"headers win over the query", with(header_signed(now_ms), [](auto& r) {
         // When valid signature headers are present, a broken query header does not matter.
         r.headers.push_back({"x-dingtalk-query", "broken"});
       }),
       true},
      {"query, encoded + and /", query_signed("timestamp=" + tricky + "&sign=" + encode_sign(tricky_sig)), true},
      {"query, raw + and /", query_signed("sign=" + tricky_sig + "&timestamp=" + tricky + "&other=x"), true},
      {"query beside a lone timestamp header", with(query_signed("timestamp=" + tricky + "&sign=" + encode_sign(tricky_sig)),
                                                   [&](auto& r) { r.headers.push_back({"x-dingtalk-timestamp", "1"}); }),
       true},
      {"query with a trailing &", query_signed("timestamp=" + tricky + "&sign=" + encode_sign(tricky_sig) + "&"), false},
      {"sign twice, the second counts", query_signed("timestamp=" + tricky + "&sign=AAAA&sign=" + encode_sign(tricky_sig)),
       true},
      {"sign twice, the first right", query_signed("timestamp=" + tricky + "&sign=" + encode_sign(tricky_sig) + "&sign=A"),
       false},
      {"keys are case-sensitive", query_signed("Timestamp=" + tricky + "&sign=" + encode_sign(tricky_sig)), false},
      {"non-UTF-8 after decoding", query_signed("timestamp=" + tricky + "&sign=%FF" + encode_sign(tricky_sig)), false},
      {"no query, no headers", WebhookRequest{{}, kBody}, false},
      {"empty query", query_signed(""), false},
  };
  // Only whether the outcome is "bad signature" counts here. The query cases show that sign may be
  // raw or encoded, order and extra keys do not matter, a repeated sign uses the last value, keys
  // are case-sensitive, and a trailing '&' or undecodable bytes are rejected.
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.request) != "bad signature", c.passes) << c.what;

  // A bad signature is refused before the body is read.
  auto garbage = header_signed(now_ms, "not json");
  // A correctly signed non-JSON body gets past verification and fails while decoding.
  EXPECT_EQ(outcome_of(garbage).rfind("malformed:decode payload: ", 0), 0u) << outcome_of(garbage);
  // The same body with a wrong 44-character signature gives "bad signature" instead, so the
  // signature is checked before the body is read.
  garbage.headers[1].second = std::string(44, 'A');
  EXPECT_EQ(outcome_of(garbage), "bad signature");
}

TEST(DingTalkDecode, PayloadTextsInOrder) {
  const std::string now_ms = std::to_string(kNow * 1000);
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Missing fields are reported in a fixed order. A string senderStaffId wins over senderId, while
  // a null one falls back to senderId. Only conversationType exactly "2" gives a group id, so "02"
  // stays single, and missing text gives empty content.
  const std::vector<Case> cases = {
      {R"({"msgtype":"x"})", "malformed:unsupported msgtype: x"},
      {R"({})", "malformed:missing msgtype"},
      {R"({"msgtype":"text"})", "malformed:missing conversationId"},
      {R"({"msgtype":"text","conversationId":"c"})", "malformed:missing sender id"},
      {R"({"msgtype":"text","conversationId":"c","senderId":"s"})", "malformed:missing senderCorpId"},
      {R"({"msgtype":"text","conversationId":"c","senderId":"s","senderCorpId":"k"})", "malformed:missing msgId"},
      {R"({"msgtype":"text","conversationId":"c","senderId":"s","senderStaffId":null,"senderCorpId":"k","msgId":"m"})",
       "dingtalk|s|k|dingtalk:single:c|s||m"},
      {R"({"msgtype":"text","text":{},"conversationId":"c","conversationType":"2","senderId":"s","senderStaffId":"t","senderCorpId":"k","msgId":"m"})",
       "dingtalk|t|k|dingtalk:group:c|t||m"},
      {R"({"msgtype":"text","conversationId":"c","conversationType":"02","senderId":"s","senderCorpId":"k","msgId":"m"})",
       "dingtalk|s|k|dingtalk:single:c|s||m"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(header_signed(now_ms, c.body)), c.outcome) << c.body;
  // Duplicate keys, a field of the wrong type, a non-object and trailing content all fail as
  // decode errors, not as missing-field errors.
  for (const std::string& body : {std::string(R"({"msgtype":"text","msgtype":"text"})"), std::string(R"({"msgId":5})"),
                                 std::string("[]"), std::string(R"({} {})")}) {
    EXPECT_EQ(outcome_of(header_signed(now_ms, body)).rfind("malformed:decode payload: ", 0), 0u) << body;
  }
}

TEST(DingTalkReplies, TokenFirstThenTheConversationOneFetchForRacingReplies) {
  auto api = std::make_shared<FakeDingTalkApi>();
  auto now = std::make_shared<std::atomic<int64_t>>(kNow);
  auto clock = [now] { return *types::Timestamp::from_unix(now->load()); };
  auto sink = std::make_shared<DingTalkApiSink>(api, "key", kAppSecret, "robot", clock);
  DingTalkProvider provider(kAppSecret, sink);

  // A malformed conversation id still fetches a token first.
  EXPECT_EQ(reply_failure(provider, "dingtalk:group:cid1"),
            "unrecognised dingtalk conversation_id format: dingtalk:group:cid1");
  // The token from this failed reply is cached, and the next replies in this block all use tok1.
  EXPECT_EQ(api->fetches.load(), 1);
  EXPECT_EQ(reply_failure(provider, "wecom:x|y"), "unrecognised dingtalk conversation_id format: wecom:x|y");
  // An empty user after the pipe still sends to one user, recorded with an empty name. The group
  // form sends to the group id and leaves out the user.
  EXPECT_EQ(reply_failure(provider, "dingtalk:single:cid1|"), "ok");
  EXPECT_EQ(reply_failure(provider, "dingtalk:group:cid2|u9"), "ok");
  EXPECT_EQ(api->sends, (std::vector<std::string>{"users tok1 [] n=1", "group tok1 cid2"}));

  // 7200 s: reused until 60 s before the end.
  *now += 7139;
  // At +7139 s the cached token is still used. At +7140 s, which is 60 s before the 7200 s
  // lifetime ends, a second fetch happens.
  reply_failure(provider, "dingtalk:single:c|u");
  EXPECT_EQ(api->fetches.load(), 1);
  *now += 1;
  reply_failure(provider, "dingtalk:single:c|u");
  EXPECT_EQ(api->fetches.load(), 2);

  // Racing replies on an empty cache make one fetch.
  auto fresh = std::make_shared<FakeDingTalkApi>();
  DingTalkProvider racing(kAppSecret, std::make_shared<DingTalkApiSink>(fresh, "key", kAppSecret, "robot", clock));
  // Both replies are spawned before either is joined, and the fake's yields keep the first fetch
  // pending while the second reply asks. Sharing that fetch gives exactly one.
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<types::Json>> replies;
    for (int i = 0; i < 2; ++i) {
      replies.push_back(async::spawn_task(ex, racing.send_im_reply(im_gateway::OutgoingReply{"dingtalk:single:c|u", "x"})));
    }
    for (auto& r : replies) co_await r.join();
  }());
  EXPECT_EQ(fresh->fetches.load(), 1);

  // The stub answers locally.
  DingTalkProvider stub(kAppSecret, nullptr);
  im_gateway::testing::ImLogLines logs;
  // Without a sink, the provider answers with a stubbed status and logs the outgoing reply instead
  // of sending it.
  EXPECT_EQ(types::to_json_text(run(stub.send_im_reply(im_gateway::OutgoingReply{"dingtalk:single:c|u", "x"}))),
            R"({"status":"stubbed"})");
  EXPECT_NE(logs.all().find(R"(dingtalk reply stub out="OutgoingReply { conversation_id: \"dingtalk:single:c|u\")"),
            std::string::npos)
      << logs.all();
}

TEST(DingTalkClient, RequestsAndAnswerTexts) {
  FixtureServer fake;
  // The script follows the order of the client's requests: the token, the single send, then the
  // group send. The second reply reuses the cached token, so exactly three requests arrive.
  fake.enqueue(ScriptedResponse::text(200, R"({"accessToken":")" + kAccessToken + R"(","expireIn":7200})"));
  fake.enqueue(ScriptedResponse::text(200, R"({"processQueryKey":"q"})"));
  fake.enqueue(ScriptedResponse::text(200, R"({"processQueryKey":"g"})"));
  auto client = create_http_dingtalk_client(fake.url());
  auto sink = std::make_shared<DingTalkApiSink>(client, "appkey1", kAppSecret, "robot1");
  DingTalkProvider provider(kAppSecret, sink);
  im_gateway::testing::ImLogLines logs;
  run(provider.send_im_reply(im_gateway::OutgoingReply{"dingtalk:single:cid1|u1", "say \"hi\"\nnow"}));
  run(provider.send_im_reply(im_gateway::OutgoingReply{"dingtalk:group:cid9|u1", "g"}));
  auto r = fake.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].target, "/v1.0/oauth2/accessToken");
  EXPECT_EQ(r[0].body, R"({"appKey":"appkey1","appSecret":")" + kAppSecret + R"("})");
  EXPECT_EQ(r[1].target, "/v1.0/robot/oToMessages/batchSend");
  EXPECT_EQ(r[1].header("x-acs-dingtalk-access-token"), kAccessToken);
  // msgParam is a JSON string that holds JSON, so the reply's quotes and newline are escaped
  // twice.
  EXPECT_EQ(r[1].body,
            R"({"robotCode":"robot1","userIds":["u1"],"msgKey":"sampleText","msgParam":"{\"content\":\"say \\\"hi\\\"\\nnow\"}"})");
  EXPECT_EQ(r[2].target, "/v1.0/robot/groupMessages/send");
  EXPECT_EQ(r[2].body,
            R"({"robotCode":"robot1","openConversationId":"cid9","msgKey":"sampleText","msgParam":"{\"content\":\"g\"}"})");
  EXPECT_NE(logs.all().find("INFO kestrune_im_dingtalk: dingtalk reply sent conv=cid1 kind=Single"), std::string::npos)
      << logs.all();
  EXPECT_NE(logs.all().find("dingtalk reply sent conv=cid9 kind=Group"), std::string::npos);

  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // expireIn defaults to 7200 when absent and is passed through even when it is negative. A
  // missing accessToken or a non-2xx status is an auth error that shows the status, code and
  // message. Wrong types or a non-JSON body fail decoding.
  const std::vector<Case> token_cases = {
      {200, R"({"accessToken":"t"})", "ok t 7200"},
      {200, R"({"accessToken":"","expireIn":-5})", "ok  -5"},
      {200, R"({"expireIn":7200})", "dingtalk auth error status=200 OK code=None msg=None"},
      {401, R"({"code":"InvalidAuthentication","message":"bad \"key\""})",
       R"(dingtalk auth error status=401 Unauthorized code=Some("InvalidAuthentication") msg=Some("bad \"key\""))"},
      {400, R"({"accessToken":"t","code":"X"})", R"(dingtalk auth error status=400 Bad Request code=Some("X") msg=None)"},
      {200, R"({"accessToken":"t","expireIn":"7200"})", "auth decode: "},
      {200, R"({"accessToken":"t","expireIn":7200.5})", "auth decode: "},
      {502, "<html></html>", "auth decode: "},
  };
  for (const auto& c : token_cases) {
    FixtureServer one;
    one.enqueue(ScriptedResponse::text(c.status, c.body));
    HttpDingTalkClient single(one.url());
    std::string got;
    try {
      auto t = run(single.fetch_dingtalk_access_token("k", kAppSecret));
      got = "ok " + t.token + " " + std::to_string(t.lifetime_secs);
    } catch (const ImError& e) {
      got = e.detail();
    }
    // Results that end in ": " are matched as prefixes, because the decoder's own message follows
    // them.
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << c.body << " -> " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.body;
    }
    // No outcome text may contain the app secret.
    EXPECT_EQ(got.find(kAppSecret), std::string::npos);
  }
  // A 200 with a nonzero errcode still counts as ok. A non-2xx status shows the body re-serialised
  // compactly, and a non-JSON body fails decoding.
  const std::vector<Case> send_cases = {
      {200, R"({"errcode":300001})", "ok"},
      {400, R"({"code": "invalidParameter"})", R"(dingtalk send error status=400 Bad Request body={"code":"invalidParameter"})"},
      {500, "<html>oops</html>", "decode msg: "},
  };
  for (const auto& c : send_cases) {
    FixtureServer one;
    one.enqueue(ScriptedResponse::text(c.status, c.body));
    HttpDingTalkClient single(one.url());
    std::string got;
    try {
      run(single.send_dingtalk_to_users(kAccessToken, "robot", {"u1"}, "hi"));
      got = "ok";
    } catch (const ImError& e) {
      got = e.detail();
    }
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << c.body << " -> " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.body;
    }
    // Send error texts must not contain the access token.
    EXPECT_EQ(got.find(kAccessToken), std::string::npos);
  }
  FixtureServer silent;
  ScriptedResponse nothing;
  nothing.silent = true;
  silent.enqueue(nothing);
  // The silent response never answers, so the 300 ms limit must end the send with a "send msg"
  // error instead of letting it hang.
  HttpDingTalkClient slow(silent.url(), std::chrono::milliseconds(300));
  std::string got;
  try {
    run(slow.send_dingtalk_to_group(kAccessToken, "robot", "cid", "hi"));
  } catch (const ImError& e) {
    got = e.detail();
  }
  EXPECT_EQ(got.rfind("send msg: ", 0), 0u) << got;
  // Nothing logged during the whole test may contain the secret or the token.
  EXPECT_EQ(logs.all().find(kAppSecret), std::string::npos);
  EXPECT_EQ(logs.all().find(kAccessToken), std::string::npos);
}
