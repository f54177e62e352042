// The WeCom adapter: the XML reader (no DOCTYPE), plain and encrypted
// deliveries, replies through the token cache, and the API client's texts.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "async/runtime.h"
#include "async/task.h"
#include "http/fixture_server.h"
#include "im_gateway/im_error.h"
#include "im_wecom/client.h"
#include "im_wecom/crypto.h"
#include "im_wecom/provider.h"
#include "log/log.h"

using namespace kestrune;
using namespace kestrune::im_wecom;
using fixture::FixtureServer;
using fixture::ScriptedResponse;
using im_gateway::ImError;
using im_gateway::WebhookRequest;

namespace {

// The secret and access token contain '&' and '#', so their URL encoding shows in request targets
// and the checks can look for both forms in error texts.
constexpr int64_t kNow = 1700000000;
const std::string kToken = "wecom-t0ken";
const std::string kSecret = "corp&secret#x";
const std::string kAccess = "acc&ess#tok";

// One runtime for the whole file, created on first use; four workers let the racing replies run
// concurrently.
async::Runtime& wecom_runtime() {
  static async::Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
  return rt;
}

template <typename T>
T run(asio::awaitable<T> task) {
  return wecom_runtime().run(std::move(task));
}

// Signs the raw body with kToken and nonce "n1"; headers[2] is the signature, which cases
// overwrite to tamper with it.
WebhookRequest plain_signed(const std::string& body, const std::string& ts = std::to_string(kNow)) {
  return WebhookRequest{{{"x-wecom-timestamp", ts},
                         {"x-wecom-nonce", "n1"},
                         {"x-wecom-msg-signature", wecom_signature(kToken, ts, "n1", body)}},
                        body};
}

// Flattens a message to provider|user|tenant|conversation|text|event, or an error to "bad
// signature", "malformed:<detail>" or "transport:<detail>". The const_cast is there because
// parse_im_webhook is not const.
std::string outcome_of(const WeComProvider& provider, const WebhookRequest& request) {
  try {
    auto outcome = run(const_cast<WeComProvider&>(provider).parse_im_webhook(request));
    auto& m = std::get<im_gateway::InboundMessage>(outcome);
    return m.provider + "|" + m.user_external_id + "|" + m.tenant_external_id + "|" + m.conversation_id + "|" + m.text +
           "|" + m.event_id;
  } catch (const ImError& e) {
    if (e.kind() == ImError::Kind::BadSignature) return "bad signature";
    return (e.kind() == ImError::Kind::Malformed ? "malformed:" : "transport:") + e.detail();
  }
}

std::string outcome_of(const WebhookRequest& request) {
  // No sender, and a clock pinned to kNow so the timestamp window is deterministic.
  WeComProvider provider(kToken, nullptr, [] { return kNow; });
  return outcome_of(provider, request);
}

// Mixes CDATA and plain elements; the spaces around "hi" survive into the text.
const std::string kMessage =
    "<xml><ToUserName><![CDATA[corp1]]></ToUserName><FromUserName>u1</FromUserName>"
    "<MsgType><![CDATA[text]]></MsgType><Content><![CDATA[ hi ]]></Content><MsgId>42</MsgId><AgentID>7</AgentID></xml>";

// Counts token fetches and yields to the executor 20 times before answering, widening the gap in
// which two replies could both start a fetch. Each token is named after its fetch number and lives
// 7200 s. sends is guarded because replies may run on different workers.
class FakeWeComApi final : public WeComApi {
 public:
  std::atomic<int> fetches{0};
  std::mutex mu;
  std::vector<std::string> sends;
  async::Task<im_gateway::FetchedToken> fetch_wecom_access_token(std::string, std::string) override {
    int n = ++fetches;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return im_gateway::FetchedToken{"tok" + std::to_string(n), 7200};
  }
  async::Task<types::Json> send_wecom_message(std::string token, int64_t agent, std::string user,
                                              std::string) override {
    std::lock_guard lk(mu);
    sends.push_back(token + " " + std::to_string(agent) + " " + user);
    co_return types::Json::object();
  }
};

std::string reply_result(WeComProvider& provider, std::string conversation_id) {
  try {
    run(provider.send_im_reply(im_gateway::OutgoingReply{std::move(conversation_id), "hi"}));
    return "ok";
  } catch (const ImError& e) {
    return e.detail();
  }
}

}  // namespace

TEST(WeComProviderTest, PlainDeliveriesAndTheXmlReader) {
  EXPECT_EQ(outcome_of(plain_signed(kMessage)), "wecom|u1|corp1|wecom:corp1|u1| hi |42");
  auto no_id = outcome_of(plain_signed(
      "<xml><ToUserName>c</ToUserName><FromUserName>u</FromUserName><MsgType>text</MsgType></xml>"));
  // Without MsgId the event id is generated: "wecom-" followed by exactly 13 characters; without
  // Content the text is empty.
  EXPECT_EQ(no_id.rfind("wecom|u|c|wecom:c|u||wecom-", 0), 0u) << no_id;
  EXPECT_EQ(no_id.size(), std::string("wecom|u|c|wecom:c|u||wecom-").size() + 13);

  struct Case {
    std::string what;
    WebhookRequest request;
    std::string outcome;
  };
  // Bodies without signature headers; the cases using it expect a decode or configuration error,
  // never "bad signature".
  auto unsigned_request = [](std::string body) { return WebhookRequest{{}, std::move(body)}; };
  // Entity and numeric references decode and join with CDATA. MsgType is compared case-sensitively
  // and only "text" passes. The missing-field checks come in the order MsgType, ToUserName,
  // FromUserName, and a repeated element fails the XML decode itself.
  const std::vector<Case> cases = {
      {"entities and references join", plain_signed("<xml><ToUserName>a&amp;b&#20013;</ToUserName><FromUserName>u</FromUserName><MsgType>text</MsgType><Content>x<![CDATA[<y>]]>z</Content><MsgId>1</MsgId></xml>"),
       "wecom|u|a&b中|wecom:a&b中|u|x<y>z|1"},
      {"MsgType event", plain_signed("<xml><MsgType>event</MsgType></xml>"), "malformed:unsupported MsgType: event"},
      {"MsgType Text", plain_signed("<xml><MsgType>Text</MsgType></xml>"), "malformed:unsupported MsgType: Text"},
      {"no MsgType", plain_signed("<xml/>"), "malformed:missing MsgType"},
      {"no ToUserName", plain_signed("<xml><MsgType>text</MsgType></xml>"), "malformed:missing ToUserName"},
      {"no FromUserName", plain_signed("<xml><MsgType>text</MsgType><ToUserName>c</ToUserName></xml>"),
       "malformed:missing FromUserName"},
      {"two Content", plain_signed("<xml><Content>a</Content><Content>b</Content></xml>"),
       "malformed:decode xml: duplicate field `Content`"},
      {"not XML, unsigned", unsigned_request("<xml><open>"), "malformed:decode xml: "},
      {"not UTF-8", unsigned_request("<xml>\xff</xml>"), "malformed:body not utf8: "},
      {"bad signature", [&] {
         auto r = plain_signed(kMessage);
         // Changes the signature's first character to another letter so it can no longer match.
         r.headers[2].second[0] = r.headers[2].second[0] == 'a' ? 'b' : 'a';
         return r;
       }(), "bad signature"},
      {"301 s old", plain_signed(kMessage, std::to_string(kNow - 301)), "bad signature"},
      {"300 s ahead", plain_signed(kMessage, std::to_string(kNow + 300)), "wecom|u1|corp1|wecom:corp1|u1| hi |42"},
      {"encrypted without crypto", unsigned_request("<xml><Encrypt>abc</Encrypt></xml>"),
       "malformed:wecom encrypted payload received but EncodingAESKey not configured; call "
       "WeComProvider::with_crypto() or disable encryption in the WeCom console"},
  };
  for (const auto& c : cases) {
    std::string got = outcome_of(c.request);
    // An expected outcome ending in ": " is a prefix, because the reader's or decoder's own detail
    // follows.
    if (c.outcome.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.what;
    }
  }
}

// The bodies are signed correctly, so only the XML reader stands between them and a message. An
// internal entity, an external SYSTEM entity and nested expansions all get the same refusal, and
// none of them is expanded.
TEST(WeComProviderTest, DocumentTypeDeclarationsAreRefusedUnexpanded) {
  const std::vector<std::string> bodies = {
      "<!DOCTYPE xml [<!ENTITY x \"EXPANDED\">]><xml><ToUserName>c</ToUserName><FromUserName>u</FromUserName>"
      "<MsgType>text</MsgType><Content>&x;</Content></xml>",
      "<!DOCTYPE xml [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><xml><ToUserName>c</ToUserName>"
      "<FromUserName>u</FromUserName><MsgType>text</MsgType><Content>&x;</Content></xml>",
      "<!DOCTYPE xml [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
      "<xml><ToUserName>c</ToUserName><FromUserName>u</FromUserName><MsgType>text</MsgType><Content>&d;</Content></xml>",
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(outcome_of(plain_signed(body)), "malformed:decode xml: a document type declaration is not allowed")
        << body;
  }
}

TEST(WeComProviderTest, EncryptedDeliveriesWithCrypto) {
  auto crypto = make_wecom_crypto("crypto-token", "wwcorp", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
  // The crypto token differs from kToken; encrypted deliveries are signed over the Encrypt text,
  // not the body.
  WeComProvider provider(kToken, nullptr, [] { return kNow; });
  provider.with_crypto(crypto);
  // The vendor's package encrypted "<xml>...</xml>"-free text here is not needed:
  // an envelope whose Encrypt does not match its signature is refused first.
  const std::string encrypt = "2yoyU53/BCtfpNbgsFonOxoJ3fSrHU6nIVDCLwb6I/yavOcBlHO6zxxI+JChYAJRx5M8ajcjwD1jo3PFeyh2fg==";
  const std::string ts = std::to_string(kNow);
  WebhookRequest r{{{"x-wecom-timestamp", ts},
                    {"x-wecom-nonce", "n"},
                    {"x-wecom-msg-signature", wecom_signature("crypto-token", ts, "n", "other")}},
                   "<xml><Encrypt>" + encrypt + "</Encrypt></xml>"};
  EXPECT_EQ(outcome_of(provider, r), "bad signature");
  r.headers[2].second = wecom_signature("crypto-token", ts, "n", encrypt);
  // Signed right; the text inside is not a callback XML.
  EXPECT_EQ(outcome_of(provider, r).rfind("malformed:decode xml: ", 0), 0u) << outcome_of(provider, r);
  r.headers[2].second = wecom_signature(kToken, ts, "n", encrypt);  // the provider's own token is not the one
  EXPECT_EQ(outcome_of(provider, r), "bad signature");
}

TEST(WeComProviderTest, RepliesGoToTheUserAfterTheToken) {
  auto api = std::make_shared<FakeWeComApi>();
  auto now = std::make_shared<std::atomic<int64_t>>(kNow);
  auto clock = [now] { return *types::Timestamp::from_unix(now->load()); };
  // Corp "corp1", agent 7, and a clock read from the shared atomic so the test can move time
  // forward.
  WeComProvider provider(kToken, std::make_shared<WeComSender>(api, "corp1", kSecret, 7, clock));
  // The token is fetched before the conversation id is checked, so even this refused reply costs
  // one fetch.
  EXPECT_EQ(reply_result(provider, "wecom:u1"), "unrecognised wecom conversation_id format: wecom:u1");
  EXPECT_EQ(api->fetches.load(), 1);  // fetched and kept
  EXPECT_EQ(reply_result(provider, "feishu:x|y"), "unrecognised wecom conversation_id format: feishu:x|y");
  // The conversation id is "wecom:<corp>|<user>", and the user is everything after the first '|',
  // so "a|b" is the recipient. An empty corp part is accepted, and the corp part is not compared
  // with the sender's corp.
  EXPECT_EQ(reply_result(provider, "wecom:corp1|a|b"), "ok");
  EXPECT_EQ(reply_result(provider, "wecom:|u1"), "ok");
  EXPECT_EQ(api->sends, (std::vector<std::string>{"tok1 7 a|b", "tok1 7 u1"}));
  EXPECT_EQ(api->fetches.load(), 1);

  // Near the expiry two racing replies make one fetch; 61 s before it the cached token serves.
  *now += 7200 - 61;
  EXPECT_EQ(reply_result(provider, "wecom:c|u"), "ok");
  EXPECT_EQ(api->fetches.load(), 1);
  *now += 2;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<types::Json>> replies;
    for (int i = 0; i < 2; ++i) {
      replies.push_back(async::spawn_task(ex, provider.send_im_reply(im_gateway::OutgoingReply{"wecom:c|u", "x"})));
    }
    for (auto& r : replies) co_await r.join();
  }());
  EXPECT_EQ(api->fetches.load(), 2);
}

TEST(WeComClient, RequestsAndAnswerTexts) {
  FixtureServer fake;
  fake.enqueue(ScriptedResponse::text(200, R"({"errcode":0,"access_token":")" + std::string("acc&ess#tok") +
                                               R"(","expires_in":60})"));
  // A 500 status whose body has errcode 0 still counts as sent, so only the body decides success.
  fake.enqueue(ScriptedResponse::text(500, R"({"errcode":0,"errmsg":"ok"})"));
  HttpWeComClient client(fake.url());
  auto token = run(client.fetch_wecom_access_token("corp1", kSecret));
  EXPECT_EQ(token.token, kAccess);
  EXPECT_EQ(token.lifetime_secs, 60);
  auto answer = run(client.send_wecom_message(kAccess, -7, "u1", "say \"hi\""));
  EXPECT_EQ(types::to_json_text(answer), R"({"errcode":0,"errmsg":"ok"})");
  auto r = fake.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].method, "GET");
  // The token request is a GET with the corp id and URL-encoded secret in the query.
  EXPECT_EQ(r[0].target, "/cgi-bin/gettoken?corpid=corp1&corpsecret=corp%26secret%23x");
  EXPECT_EQ(r[1].target, "/cgi-bin/message/send?access_token=acc%26ess%23tok");
  // agentid keeps its sign, the text is JSON-escaped, and "safe" is always 0.
  EXPECT_EQ(r[1].body, R"({"touser":"u1","msgtype":"text","agentid":-7,"text":{"content":"say \"hi\""},"safe":0})");

  struct Case {
    std::string body;
    std::string result;
  };
  auto token_text = [](const std::string& body) {
    FixtureServer one;
    one.enqueue(ScriptedResponse::text(200, body));
    HttpWeComClient c(one.url());
    try {
      auto t = run(c.fetch_wecom_access_token("corp1", kSecret));
      return "ok " + t.token + " " + std::to_string(t.lifetime_secs);
    } catch (const ImError& e) {
      return e.detail();
    }
  };
  // A missing errcode counts as success and a missing expires_in defaults to 7200. A nonzero
  // errcode fails even when a token is present, with errmsg shown as Some(...) or None. A null
  // token and a non-JSON body are also refused, and the secret never appears in the text.
  for (const auto& c : std::vector<Case>{
           {R"({"access_token":"t"})", "ok t 7200"},
           {R"({"errcode":40013,"errmsg":"invalid corpid","access_token":"t"})",
            R"(wecom auth error errcode=40013 errmsg=Some("invalid corpid"))"},
           {R"({"errcode":1})", "wecom auth error errcode=1 errmsg=None"},
           {R"({"errcode":0,"access_token":null})", "missing access_token"},
           {"<html>", "auth decode: "},
       }) {
    std::string got = token_text(c.body);
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.result) << c.body;
    }
    EXPECT_EQ(got.find(kSecret), std::string::npos);
  }
  auto send_text = [](const std::string& body) {
    FixtureServer one;
    one.enqueue(ScriptedResponse::text(200, body));
    HttpWeComClient c(one.url());
    try {
      run(c.send_wecom_message(kAccess, 7, "u1", "hi"));
      return std::string("ok");
    } catch (const ImError& e) {
      return e.detail();
    }
  };
  // Only a nonzero numeric errcode fails: "{}", a JSON array and a string errcode all pass. The
  // error repeats the body in compact form, and the token appears in neither its raw nor its
  // URL-encoded form.
  for (const auto& c : std::vector<Case>{{"{}", "ok"},
                                         {"[1]", "ok"},
                                         {R"({"errcode":"42001"})", "ok"},
                                         {R"({"errcode": 42001, "errmsg":"expired"})",
                                          R"(wecom send error errcode=42001 body={"errcode":42001,"errmsg":"expired"})"},
                                         {"oops", "decode msg: "}}) {
    std::string got = send_text(c.body);
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.result) << c.body;
    }
    EXPECT_EQ(got.find(kAccess), std::string::npos);
    EXPECT_EQ(got.find("acc%26ess"), std::string::npos);
  }
}
