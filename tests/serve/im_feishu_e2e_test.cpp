// Feishu through a running server: deliveries signed with openssl and posted
// with curl, replies sent to a loopback stand-in of the Feishu API, the
// conversation kept as an ordinary stored session.
#include <gtest/gtest.h>

#include <ctime>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// The verification token is never sent in a header. It is mixed into the SHA-256 signature
// together with the timestamp, nonce and body.
const std::string kVerificationToken = "vt-s3cret-feishu";
const std::string kAppSecret = "app-s3cret-feishu";
const std::string kTenantToken = "t-tenant-t0ken-feishu";

// A status of 0 with an empty body means that curl's output contained no newline.
struct Delivery {
  int status = 0;
  std::string body;
};

// Posts `body` with curl, signed (openssl) over timestamp, nonce, token and
// body unless `signature` is given.
Delivery deliver(const TempDir& dir, uint16_t port, const std::string& body, long long timestamp,
                 const std::string& nonce = "n1", const std::string& signature = "",
                 const std::string& method = "POST") {
  // Writing the body to a file makes the signed bytes (cat) and the posted bytes (--data-binary
  // @file) identical.
  const std::string file = dir.write("delivery.json", body);
  const std::string ts = std::to_string(timestamp);
  std::string sig = signature;
  if (sig.empty()) {
    // The digest is SHA-256 over the timestamp, nonce, token and body, joined with no separator.
    // The first field of openssl's -r output is the lower-case hex digest, and trailing newlines
    // and spaces are trimmed.
    sig = shell("(printf '%s%s%s' '" + ts + "' '" + nonce + "' '" + kVerificationToken + "'; cat '" + file +
                "') | openssl dgst -sha256 -r | cut -d' ' -f1");
    while (!sig.empty() && (sig.back() == '\n' || sig.back() == ' ')) sig.pop_back();
  }
  std::string headers = "-H 'X-Lark-Request-Timestamp: " + ts + "' -H 'X-Lark-Signature: " + sig + "'";
  // An empty nonce leaves out the nonce header altogether, even though the digest was still
  // computed with an empty nonce. The "no nonce" case relies on this.
  if (!nonce.empty()) headers += " -H 'X-Lark-Request-Nonce: " + nonce + "'";
  const std::string out = shell("curl -s -X " + method + " --data-binary @'" + file + "' " + headers +
                                " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                                "/v1/im/feishu/webhook");
  Delivery d;
  auto nl = out.rfind('\n');
  // With no newline in the output, the default Delivery (status 0, empty body) is returned.
  if (nl == std::string::npos) return d;
  d.body = out.substr(0, nl);
  d.status = std::atoi(out.substr(nl + 1).c_str());
  return d;
}

// Counts overlapping matches, because each search restarts one character past the previous hit.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The message content is a JSON string nested inside the JSON envelope, and `text` is inserted
// without escaping, so callers pass plain words. The event_id is what duplicate detection keys on.
std::string message_event(const std::string& event_id, const std::string& text) {
  return R"({"schema":"2.0","header":{"event_id":")" + event_id +
         R"(","event_type":"im.message.receive_v1","tenant_key":"tk1"},"event":{"sender":{"sender_id":{"open_id":"ou_1"}},"message":{"chat_id":"oc_1","message_type":"text","content":"{\"text\":\")" +
         text + R"(\"}"}}})";
}

}  // namespace

// The queued responses are, in order, a tenant token and then two message sends. The server must
// use them in exactly that order.
TEST(ServeImFeishu, SignedDeliveriesGetRepliesThroughTheApiAndRepeatsAreDuplicates) {
  fixture::FixtureServer feishu;
  feishu.enqueue(fixture::ScriptedResponse::text(
      200, R"({"code":0,"msg":"ok","tenant_access_token":")" + kTenantToken + R"(","expire":7200})"));
  feishu.enqueue(fixture::ScriptedResponse::text(200, R"({"code":0,"data":{"message_id":"om_1"}})"));
  feishu.enqueue(fixture::ScriptedResponse::text(200, R"({"code":0,"data":{"message_id":"om_2"}})"));

  ServeEnv e;
  auto env = e.env();
  env["SPDLOG_LEVEL"] = "debug";
  env["KESTRUNE_LLM__MOCK"] = "1";
  env["KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN"] = kVerificationToken;
  env["KESTRUNE_IM_FEISHU__APP_ID"] = "cli_1";
  env["KESTRUNE_IM_FEISHU__APP_SECRET"] = kAppSecret;
  env["KESTRUNE_IM_FEISHU__API_BASE"] = feishu.url();
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  auto events = log_events(p.err());
  // With no history setting, the SQLite history store with a cap of 50 is wired.
  EXPECT_GE(event_index(events, "INFO serve: IM history using SqliteImHistoryStore cap=50"), 0);

  // Feishu timestamps here are whole seconds.
  const long long now = static_cast<long long>(std::time(nullptr));
  auto accepted = deliver(e.dir, port, message_event("ev1", "hello"), now);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"status":"accepted"})");
  auto token_request = feishu.wait_request(0);
  EXPECT_EQ(token_request.target, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(token_request.body, R"({"app_id":"cli_1","app_secret":")" + kAppSecret + R"("})");
  auto sent = feishu.wait_request(1);
  // The reply goes to the chat (oc_1) by chat_id, not to the sender's open_id.
  EXPECT_EQ(sent.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kTenantToken);
  EXPECT_EQ(sent.body,
            R"({"receive_id":"oc_1","msg_type":"text","content":"{\"text\":\"No LLM providers configured. Register one via `kestrune provider register`.\"}"})");

  // The same event again is a duplicate; a new one is answered with the cached token.
  EXPECT_EQ(deliver(e.dir, port, message_event("ev1", "hello"), now).body, R"({"status":"duplicate"})");
  EXPECT_EQ(deliver(e.dir, port, message_event("ev2", "again"), now).body, R"({"status":"accepted"})");
  auto second = feishu.wait_request(2);
  EXPECT_EQ(second.header("authorization"), "Bearer " + kTenantToken);
  // Both replies logged (standard error).
  for (int i = 0; i < 400 && count_of(p.err(), "im reply sent provider=feishu chat_id=oc_1 len=75") < 2; ++i) {
    usleep(50000);
  }
  EXPECT_EQ(count_of(p.err(), "im reply sent provider=feishu chat_id=oc_1 len=75"), 2u);

  // The conversation is an ordinary session holding both exchanges.
  for (int i = 0; i < 100 && e.sql("SELECT count(*) FROM messages") != "4\n"; ++i) usleep(50000);
  // The conversation is stored under the title "feishu:" plus the chat_id, with the mock model.
  EXPECT_EQ(e.sql("SELECT title || ' ' || model || ' ' || status FROM sessions"), "feishu:oc_1 mock active\n");
  EXPECT_EQ(e.sql("SELECT group_concat(role, ',') FROM (SELECT role FROM messages ORDER BY created_at, id)"),
            "user,assistant,user,assistant\n");
  // substr(0, 36) keeps the user id and drops the newline that sqlite3 prints after it.
  auto listed = parse_response(http_request(port, "GET", "/v1/sessions?user_id=" +
                                                         e.sql("SELECT user_id FROM sessions").substr(0, 36)));
  EXPECT_NE(listed.body.find("feishu:oc_1"), std::string::npos) << listed.body;

  // Refusals.
  struct Case {
    std::string what;
    Delivery got;
    int status;
    std::string body_prefix;
  };
  const std::string body = message_event("ev3", "x");
  // This computes the correct digest over the same bytes and upper-cases it. resize(64) keeps only
  // the hex, without openssl's suffix. A 401 for this case shows that only lower-case hex is
  // accepted.
  const std::string good_sig_upper = [&] {
    std::string s = shell("(printf '%s%s%s' '" + std::to_string(now) + "' 'n1' '" + kVerificationToken +
                          "'; printf '%s' '" + body + "') | openssl dgst -sha256 -r | cut -d' ' -f1");
    s.resize(64);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Each delivery runs while the vector is built, in the order listed. 301 s old is refused while
  // 300 s ahead is accepted. A challenge with a valid signature is echoed back with its escaped
  // quote kept. A challenge with a bad signature is refused, so challenges are verified too.
  const std::vector<Case> cases = {
      {"bad signature", deliver(e.dir, port, body, now, "n1", std::string(64, '0')), 401, ""},
      {"upper-case signature", deliver(e.dir, port, body, now, "n1", good_sig_upper), 401, ""},
      {"no nonce", deliver(e.dir, port, body, now, ""), 401, ""},
      {"301 s old", deliver(e.dir, port, body, now - 301), 401, ""},
      {"300 s ahead", deliver(e.dir, port, R"({"challenge":"x\"y"})", now + 300), 200, R"({"challenge":"x\"y"})"},
      {"unsigned challenge", deliver(e.dir, port, R"({"challenge":"x"})", now, "n1", std::string(64, 'a')), 401, ""},
      {"not json", deliver(e.dir, port, "not json", now), 400, "decode envelope: "},
      {"GET", deliver(e.dir, port, "", now, "n1", "", "GET"), 405, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what;
    // An empty prefix always matches at 0, so the next check also requires the body to be empty
    // for cases with no prefix.
    EXPECT_EQ(c.got.body.rfind(c.body_prefix, 0), 0u) << c.what << ": " << c.got.body;
    if (c.body_prefix.empty()) {
      EXPECT_EQ(c.got.body, "") << c.what;
    }
  }
  // None of the refused deliveries reached the Feishu API.
  EXPECT_EQ(feishu.requests().size(), 3u);

  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  const std::string logs = p.err();
  for (const auto& secret : {kVerificationToken, kAppSecret, kTenantToken}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// Each case starts a fresh server over the same ServeEnv with extra variables. The events kept are
// compared in order, and `route` says whether the webhook is mounted.
TEST(ServeImFeishu, WiringLinesAndTheLoopbackOnlyApiBase) {
  ServeEnv e;
  struct Case {
    std::string what;
    std::map<std::string, std::string> vars;
    std::vector<std::string> expected;  // events of the IM wiring, in order
    bool route;
  };
  // With nothing set, only the history line is logged and the route is absent (404). A
  // verification token alone mounts the route but stubs replies. An empty app secret counts as
  // unset. A non-loopback API base is ignored with a warning.
  const std::vector<Case> cases = {
      {"nothing set", {}, {"INFO serve: IM history using SqliteImHistoryStore cap=50"}, false},
      {"token only, in-process history, cap 0",
       {{"KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN", "v"}, {"KESTRUNE_IM__USE_IN_PROCESS_HISTORY", "true"},
        {"KESTRUNE_IM__MAX_MESSAGES_PER_CONVERSATION", "0"}},
       {"INFO serve: IM history using in-process ConversationHistory (KESTRUNE_IM__USE_IN_PROCESS_HISTORY=true)",
        "WARN serve: KESTRUNE_IM_FEISHU__APP_ID / __APP_SECRET unset — Feishu replies will be stubbed"},
       true},
      {"empty app secret",
       {{"KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN", "v"}, {"KESTRUNE_IM_FEISHU__APP_ID", "a"},
        {"KESTRUNE_IM_FEISHU__APP_SECRET", ""}},
       {"INFO serve: IM history using SqliteImHistoryStore cap=50",
        "WARN serve: KESTRUNE_IM_FEISHU__APP_ID / __APP_SECRET unset — Feishu replies will be stubbed"},
       true},
      {"remote API base",
       {{"KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN", "v"}, {"KESTRUNE_IM_FEISHU__APP_ID", "a"},
        {"KESTRUNE_IM_FEISHU__APP_SECRET", "s"}, {"KESTRUNE_IM_FEISHU__API_BASE", "http://example.com"}},
       {"INFO serve: IM history using SqliteImHistoryStore cap=50",
        "WARN serve: KESTRUNE_IM_FEISHU__API_BASE ignored — only an http(s) URL of a loopback host may replace the API "
        "base (a test seam)"},
       true},
  };
  for (const auto& c : cases) {
    auto env = e.env();
    for (const auto& [k, v] : c.vars) env[k] = v;
    ServerProcess p({"serve", "--port", "0"}, env);
    ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
    std::vector<std::string> wiring;
    // Only events mentioning the IM history, Feishu or the IM webhook are kept, so unrelated
    // startup lines do not disturb the comparison.
    for (const auto& ev : log_events(p.err())) {
      if (ev.find("IM history") != std::string::npos || ev.find("FEISHU") != std::string::npos ||
          ev.find("Feishu") != std::string::npos || ev.find("IM webhook") != std::string::npos) {
        wiring.push_back(ev);
      }
    }
    EXPECT_EQ(wiring, c.expected) << c.what;
    auto got = parse_response(http_request(p.port().value(), "POST", "/v1/im/feishu/webhook"));
    // When the route is mounted, an unsigned empty POST is refused with 401.
    EXPECT_EQ(got.status, c.route ? 401 : 404) << c.what;
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
  }
}
