// DingTalk through a running server: robot callbacks signed with openssl
// (HMAC-SHA256, base64) and posted with curl, replies sent to a loopback
// stand-in of the DingTalk API.
#include <gtest/gtest.h>

#include <ctime>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// The app secret keys the HMAC over each callback's timestamp and is also expected word for word
// in the access-token request; the end of the test checks that neither it nor the access token
// shows up on the server's standard error.
const std::string kDingAppSecret = "ding-app-s3cret-e2e";
const std::string kDingAccessToken = "ding-acc3ss-t0ken-e2e";

// Counts overlapping matches, because each search resumes one character after the previous hit;
// "aa" in "aaa" counts 2.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// curl's status line and body for a delivery signed with openssl.
std::pair<int, std::string> deliver_dingtalk(const TempDir& dir, uint16_t port, const std::string& body,
                                             const std::string& timestamp) {
  // The body goes through a file so curl posts the exact bytes with --data-binary, with no shell
  // quoting of the body itself.
  const std::string file = dir.write("ding.json", body);
  // The signed text is the timestamp, a newline and the secret; openssl prints the raw HMAC,
  // base64 encodes it, and the trailing newline from base64 is stripped so the header does not
  // carry it. The signature covers neither the body nor the path.
  std::string sign = shell("printf '%s\\n%s' '" + timestamp + "' '" + kDingAppSecret +
                           "' | openssl dgst -sha256 -hmac '" + kDingAppSecret + "' -binary | base64");
  while (!sign.empty() && sign.back() == '\n') sign.pop_back();
  // The -w option appends a newline and the HTTP status code after the response body, so the last
  // line of the output is always the status.
  const std::string out =
      shell("curl -s -X POST --data-binary @'" + file + "' -H 'X-Dingtalk-Timestamp: " + timestamp +
            "' -H 'X-Dingtalk-Sign: " + sign + "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) +
            "/v1/im/dingtalk/webhook");
  // The output is split at its last newline; with no newline at all the status is 0 and the whole
  // output is returned as the body.
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
}

// The conversationType value picks the reply path ("1" gets a one-to-one send and "2" a group
// send), and msgId is what the server deduplicates on.
std::string robot_message(const std::string& msg_id, const std::string& type) {
  return R"({"msgtype":"text","text":{"content":"hello"},"conversationId":"cid1","conversationType":")" + type +
         R"(","senderStaffId":"u1","senderCorpId":"corp1","msgId":")" + msg_id + R"("})";
}

}  // namespace

// Three responses are queued in the order the server must ask for them: a token, a one-to-one
// send, then a group send. wait_request(n) pairs each request with its index.
TEST(ServeImDingTalk, SignedCallbacksAreAnsweredToTheUserOrTheGroup) {
  fixture::FixtureServer ding;
  ding.enqueue(fixture::ScriptedResponse::text(200, R"({"accessToken":")" + kDingAccessToken + R"(","expireIn":7200})"));
  ding.enqueue(fixture::ScriptedResponse::text(200, R"({"processQueryKey":"q1"})"));
  ding.enqueue(fixture::ScriptedResponse::text(200, R"({"processQueryKey":"q2"})"));

  ServeEnv e;
  auto env = e.env();
  env["SPDLOG_LEVEL"] = "debug";
  env["KESTRUNE_LLM__MOCK"] = "1";
  env["KESTRUNE_IM_DINGTALK__APP_SECRET"] = kDingAppSecret;
  env["KESTRUNE_IM_DINGTALK__APP_KEY"] = "appkey1";
  env["KESTRUNE_IM_DINGTALK__ROBOT_CODE"] = "robot1";
  env["KESTRUNE_IM_DINGTALK__API_BASE"] = ding.url() + "/";
  // Port 0 lets the system choose a free port; p.port() reads the chosen one from the startup
  // output.
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  // DingTalk timestamps are milliseconds, so the seconds from time() are multiplied by 1000.
  const std::string now_ms = std::to_string(static_cast<long long>(std::time(nullptr)) * 1000);

  auto single = deliver_dingtalk(e.dir, port, robot_message("m1", "1"), now_ms);
  EXPECT_EQ(single.first, 200);
  EXPECT_EQ(single.second, R"({"status":"accepted"})");
  // The token fetch is the first request and happens before the first send, so index 0 is the
  // token and index 1 the message.
  auto token = ding.wait_request(0);
  EXPECT_EQ(token.target, "/v1.0/oauth2/accessToken");
  // No API secret set: the app secret stands in.
  EXPECT_EQ(token.body, R"({"appKey":"appkey1","appSecret":")" + kDingAppSecret + R"("})");
  auto to_user = ding.wait_request(1);
  EXPECT_EQ(to_user.target, "/v1.0/robot/oToMessages/batchSend");
  EXPECT_EQ(to_user.header("x-acs-dingtalk-access-token"), kDingAccessToken);
  EXPECT_EQ(to_user.body,
            R"({"robotCode":"robot1","userIds":["u1"],"msgKey":"sampleText","msgParam":"{\"content\":\"No LLM providers configured. Register one via `kestrune provider register`.\"}"})");

  EXPECT_EQ(deliver_dingtalk(e.dir, port, robot_message("m1", "1"), now_ms).second, R"({"status":"duplicate"})");
  auto group = deliver_dingtalk(e.dir, port, robot_message("m2", "2"), now_ms);
  EXPECT_EQ(group.second, R"({"status":"accepted"})");
  auto to_group = ding.wait_request(2);
  EXPECT_EQ(to_group.target, "/v1.0/robot/groupMessages/send");
  // rfind(prefix, 0) returns 0 only when the body starts with the prefix, so this checks the
  // prefix and leaves the rest of the body unchecked.
  EXPECT_EQ(to_group.body.rfind(R"({"robotCode":"robot1","openConversationId":"cid1","msgKey":"sampleText",)", 0), 0u)
      << to_group.body;
  // Replies are sent after the 200 has been returned, so this polls standard error every 50 ms, up
  // to 400 times (20 s), until both log lines appear.
  for (int i = 0; i < 400 && occurrences(p.err(), "dingtalk reply sent") < 2; ++i) usleep(50000);
  EXPECT_EQ(occurrences(p.err(), "dingtalk reply sent conv=cid1 kind=Single"), 1u);
  EXPECT_EQ(occurrences(p.err(), "dingtalk reply sent conv=cid1 kind=Group"), 1u);

  // A stale timestamp is refused; a signed non-JSON body is malformed.
  const std::string old_ms = std::to_string((static_cast<long long>(std::time(nullptr)) - 400) * 1000);
  auto stale = deliver_dingtalk(e.dir, port, robot_message("m3", "1"), old_ms);
  EXPECT_EQ(stale.first, 401);
  EXPECT_EQ(stale.second, "");
  // Because the signature covers only the timestamp and the secret, this body passes the signature
  // check and fails only when it is decoded, which gives 400.
  auto garbage = deliver_dingtalk(e.dir, port, "not json", now_ms);
  EXPECT_EQ(garbage.first, 400);
  EXPECT_EQ(garbage.second.rfind("decode payload: ", 0), 0u) << garbage.second;
  // Only the token fetch, the one-to-one send and the group send reached the API. The duplicate,
  // the stale callback and the malformed callback added none.
  EXPECT_EQ(ding.requests().size(), 3u);

  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  // Standard error is searched only after the process has exited, so every log line is included.
  EXPECT_EQ(p.err().find(kDingAppSecret), std::string::npos);
  EXPECT_EQ(p.err().find(kDingAccessToken), std::string::npos);
}

// The robot code is not set, so the credentials are incomplete. The server warns and stubs
// replies, but still mounts the webhook route.
TEST(ServeImDingTalk, IncompleteCredentialsStubTheReplies) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_IM_DINGTALK__APP_SECRET"] = "s";
  env["KESTRUNE_IM_DINGTALK__APP_KEY"] = "k";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  auto events = log_events(p.err());
  EXPECT_GE(event_index(events, "WARN serve: KESTRUNE_IM_DINGTALK__APP_KEY / __API_SECRET / __ROBOT_CODE incomplete — "
                                "DingTalk replies will be stubbed"),
            0);
  // The POST is unsigned and empty, so it gets 401 rather than 404, which shows that the route
  // exists.
  auto refused = parse_response(http_request(p.port().value(), "POST", "/v1/im/dingtalk/webhook"));
  EXPECT_EQ(refused.status, 401);
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
}
