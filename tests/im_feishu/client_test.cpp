// The Feishu API client against a loopback stand-in, and the token cache.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <limits>
#include <memory>

#include "async/runtime.h"
#include "async/task.h"
#include "http/fixture_server.h"
#include "im_feishu/client.h"
#include "im_feishu/provider.h"
#include "im_gateway/im_error.h"
#include "im_gateway/im_log_lines.h"
#include "log/log.h"
#include "types/json.h"

using namespace kestrune;
using namespace kestrune::im_feishu;
using fixture::FixtureServer;
using fixture::ScriptedResponse;
using im_gateway::ImError;

namespace {

// The secret is checked verbatim in the token request body, and it must never show up in the
// captured logs.
const std::string kAppSecret = "app-s3cret-&#x";
const std::string kTenantToken = "t-tenant-t0ken";

// One runtime serves every test in this file and is created on first use with four workers; run()
// blocks the calling thread until the awaitable finishes on it.
async::Runtime& client_runtime() {
  static async::Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
  return rt;
}

template <typename T>
T run(asio::awaitable<T> task) {
  return client_runtime().run(std::move(task));
}

// The error text of `task`, or "ok".
std::string failure_of(asio::awaitable<types::Json> task) {
  // Only ImError is caught, so any other exception fails the test; a success is reduced to "ok"
  // because the cases compare just the error text.
  try {
    run(std::move(task));
    return "ok";
  } catch (const ImError& e) {
    return e.detail();
  }
}

// A success is rendered as "ok <token> <lifetime>", so an empty token yields two spaces, e.g. "ok
// 60".
std::string token_failure(HttpFeishuClient& client) {
  try {
    auto t = run(client.fetch_feishu_tenant_token("cli_1", kAppSecret));
    return "ok " + t.token + " " + std::to_string(t.lifetime_secs);
  } catch (const ImError& e) {
    return e.detail();
  }
}

// A FeishuApi whose token answers the test sets; counts fetches.
class FakeFeishuApi final : public FeishuApi {
 public:
  // Each call bumps fetches and names its token after the new count, so "tok3" means the third
  // fetch; lifetime and fail are read on every call, which lets the test change them between
  // calls.
  std::atomic<int> fetches{0};
  std::atomic<int64_t> lifetime{7200};
  std::atomic<bool> fail{false};
  async::Task<im_gateway::FetchedToken> fetch_feishu_tenant_token(std::string, std::string) override {
    int n = ++fetches;
    // Let racing callers pile up behind the cache's lock.
    auto ex = co_await asio::this_coro::executor;
    // Twenty yields to the executor keep the fetch in flight long enough for concurrent callers to
    // reach the cache while it is still pending.
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    // The failure is thrown after the count is bumped, so a failed fetch still uses up a number:
    // below, the third fetch fails and the next success is "tok4".
    if (fail) throw ImError::transport("auth send: refused");
    co_return im_gateway::FetchedToken{"tok" + std::to_string(n), lifetime.load()};
  }
  // Echoes the token it was given under "used", which is how the cache tests see which token each
  // send got.
  async::Task<types::Json> send_feishu_message(std::string token, std::string, std::string) override {
    types::Json j = types::Json::object();
    j["used"] = token;
    co_return j;
  }
};

}  // namespace

TEST(FeishuClient, FetchesATokenThenSendsTheDoublyEncodedText) {
  FixtureServer fake;
  // Only one token answer is scripted, and the third response is taken by a second message post,
  // so the third request's target shows whether the second reply reused the token.
  fake.enqueue(ScriptedResponse::text(200, R"({"code":0,"tenant_access_token":")" + kTenantToken + R"(","expire":7200})"));
  fake.enqueue(ScriptedResponse::text(200, R"({"code":0,"data":{"message_id":"om_1"}})"));
  fake.enqueue(ScriptedResponse::text(200, R"({"code":0})"));
  auto client = create_http_feishu_client(fake.url());
  auto sink = std::make_shared<FeishuApiSink>(client, "cli_1", kAppSecret);
  FeishuProvider provider("verif", sink);
  im_gateway::testing::ImLogLines logs;

  // The text holds a quote and a newline. The client first encodes it as {"text":"say
  // \"hi\"\nnow"}, then embeds that as a string in the outer JSON, escaping its backslashes and
  // quotes again; that is the body checked below.
  im_gateway::OutgoingReply reply{"oc_1", "say \"hi\"\nnow"};
  auto answer = run(provider.send_im_reply(reply));
  EXPECT_EQ(types::to_json_text(answer), R"({"code":0,"data":{"message_id":"om_1"}})");
  run(provider.send_im_reply(reply));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(requests[0].body, R"({"app_id":"cli_1","app_secret":")" + kAppSecret + R"("})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + kTenantToken);
  EXPECT_EQ(requests[1].body,
            R"({"receive_id":"oc_1","msg_type":"text","content":"{\"text\":\"say \\\"hi\\\"\\nnow\"}"})");
  EXPECT_EQ(requests[2].target, requests[1].target);  // the cached token served the second reply
  EXPECT_NE(logs.all().find("INFO kestrune_im_feishu: feishu reply sent chat_id=oc_1"), std::string::npos);
  // Neither the app secret nor the tenant token may appear anywhere in the logs.
  EXPECT_EQ(logs.all().find(kAppSecret), std::string::npos);
  EXPECT_EQ(logs.all().find(kTenantToken), std::string::npos);
}

TEST(FeishuClient, TokenAnswerTexts) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // or a prefix ending in ": "
  };
  // A missing or null expire falls back to 7200, and the HTTP status is ignored when the body
  // decodes; an empty token is accepted and unknown fields are skipped. A non-zero code reports
  // msg as Some("...") or None. A string code, a fractional expire, a repeated key or a non-JSON
  // body all fail decoding.
  const std::vector<Case> cases = {
      {200, R"({"code":0,"tenant_access_token":"t"})", "ok t 7200"},
      {200, R"({"code":0,"tenant_access_token":"","expire":60,"extra":[1]})", "ok  60"},
      {500, R"({"code":0,"tenant_access_token":"t","expire":null})", "ok t 7200"},
      {200, R"({"code":7,"msg":"bad \"app\""})", R"(feishu auth error code=7 msg=Some("bad \"app\""))"},
      {200, R"({"code":7})", "feishu auth error code=7 msg=None"},
      {200, R"({"code":0})", "missing tenant_access_token"},
      {200, R"({"code":"0","tenant_access_token":"t"})", "auth decode: "},
      {200, R"({"code":0,"tenant_access_token":"t","expire":7200.5})", "auth decode: "},
      {200, R"({"code":0,"code":0,"tenant_access_token":"t"})", "auth decode: "},
      {502, "<html>bad gateway</html>", "auth decode: "},
  };
  for (const auto& c : cases) {
    FixtureServer fake;
    fake.enqueue(ScriptedResponse::text(c.status, c.body));
    HttpFeishuClient client(fake.url());
    std::string got = token_failure(client);
    // A result ending in ": " is a prefix: rfind(prefix, 0) returns 0 only when got starts with
    // it.
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << c.body << " -> " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.body;
    }
  }
  // Nothing listens on fixture::unused_port, so the connection fails in the send step.
  HttpFeishuClient refused("http://127.0.0.1:" + std::to_string(fixture::unused_port()));
  EXPECT_EQ(token_failure(refused).rfind("auth send: ", 0), 0u);
}

TEST(FeishuClient, MessageAnswerTexts) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // Only an integer non-zero code counts as a failure. A missing, string, fractional or too-large
  // code, a non-object body, and a 500 status with code 0 all pass. The error text re-serializes
  // the body compactly, dropping the spaces.
  const std::vector<Case> cases = {
      {500, R"({"code":0})", "ok"},
      {200, R"({"data":1})", "ok"},
      {200, R"({"code":"9"})", "ok"},
      {200, R"({"code":1.5})", "ok"},
      {200, R"({"code":18446744073709551615})", "ok"},
      {200, R"([1,2])", "ok"},
      {400, R"({"code":9, "msg": "no"})", R"(feishu send error code=9 body={"code":9,"msg":"no"})"},
      {500, "<html>oops</html>", "decode msg: "},
  };
  for (const auto& c : cases) {
    FixtureServer fake;
    fake.enqueue(ScriptedResponse::text(c.status, c.body));
    HttpFeishuClient client(fake.url());
    std::string got = failure_of(client.send_feishu_message(kTenantToken, "oc_1", "hi"));
    if (c.result.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << c.body << " -> " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.body;
    }
    // The bearer token must not leak into any error text.
    EXPECT_EQ(got.find(kTenantToken), std::string::npos);
  }

  // A stand-in that never answers: the request's time-out ends it.
  FixtureServer silent;
  // A response marked silent makes the server accept the request but never answer.
  ScriptedResponse nothing;
  nothing.silent = true;
  silent.enqueue(nothing);
  // With a 300 ms time-out, the failure comes from the send step, not from decoding.
  HttpFeishuClient client(silent.url(), std::chrono::milliseconds(300));
  std::string got = failure_of(client.send_feishu_message(kTenantToken, "oc_1", "hi"));
  EXPECT_EQ(got.rfind("send msg: ", 0), 0u) << got;
  EXPECT_EQ(got.find(kTenantToken), std::string::npos);
}

TEST(FeishuTokenCacheTest, OneFetchForRacingCallsRefreshWithinTheMarginKeepOnFailure) {
  auto api = std::make_shared<FakeFeishuApi>();
  // The clock is shared with the lambda; the test moves it by adding seconds to the atomic.
  auto now = std::make_shared<std::atomic<int64_t>>(1700000000);
  auto clock = [now] { return *types::Timestamp::from_unix(now->load()); };

  FeishuApiSink sink(api, "cli_1", kAppSecret, clock);
  auto used = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<types::Json>> replies;
    // All ten sends are spawned before any is joined, so they race for the empty cache. One fetch
    // and ten "tok1" answers show that later callers wait for the first fetch instead of starting
    // their own.
    for (int i = 0; i < 10; ++i) replies.push_back(async::spawn_task(ex, sink.send_feishu_text("oc_1", "hi")));
    std::vector<std::string> tokens;
    for (auto& r : replies) tokens.push_back((co_await r.join())["used"].get<std::string>());
    co_return tokens;
  }());
  EXPECT_EQ(api->fetches.load(), 1);
  EXPECT_EQ(used, std::vector<std::string>(10, "tok1"));

  // 7200 s: reused until 60 s before the end.
  *now += 7139;
  EXPECT_EQ(run(sink.send_feishu_text("oc_1", "hi"))["used"], "tok1");
  *now += 1;
  EXPECT_EQ(run(sink.send_feishu_text("oc_1", "hi"))["used"], "tok2");

  // A failed refresh keeps the entry and the next call tries again.
  *now += 7200;
  api->fail = true;
  EXPECT_EQ(failure_of(sink.send_feishu_text("oc_1", "hi")), "auth send: refused");
  api->fail = false;
  EXPECT_EQ(run(sink.send_feishu_text("oc_1", "hi"))["used"], "tok4");

  // A lifetime of 60 s or less is stale at once: every call fetches.
  api->lifetime = 60;
  // A new sink starts with an empty cache. With lifetime 60 the fresh span is 60-60=0 s, so both
  // calls fetch.
  FeishuApiSink short_lived(api, "cli_1", kAppSecret, clock);
  int before = api->fetches.load();
  run(short_lived.send_feishu_text("oc_1", "a"));
  run(short_lived.send_feishu_text("oc_1", "b"));
  EXPECT_EQ(api->fetches.load(), before + 2);

  // A lifetime that leaves the representable instants caches nothing.
  api->lifetime = std::numeric_limits<int64_t>::max();
  FeishuApiSink huge(api, "cli_1", kAppSecret, clock);
  EXPECT_EQ(failure_of(huge.send_feishu_text("oc_1", "a")).rfind("token lifetime out of range", 0), 0u);
  EXPECT_EQ(failure_of(huge.send_feishu_text("oc_1", "a")).rfind("token lifetime out of range", 0), 0u);
}
