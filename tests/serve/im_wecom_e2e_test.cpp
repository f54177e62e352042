// WeCom through a running server: a plain XML callback signed with sha1sum
// of the sorted texts and posted with curl; the reply sent to a loopback
// stand-in of the WeCom API with the secret and token percent-encoded.
#include <gtest/gtest.h>

#include <ctime>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// The callback token enters the SHA-1 signature and is never sent itself.
const std::string kWeComToken = "wecom-cb-t0ken";
// The '&' and '#' in the secret test percent-encoding in the gettoken query: "wecom&s3cret#1"
// becomes "wecom%26s3cret%231".
const std::string kWeComSecret = "wecom&s3cret#1";
const std::string kWeComAccess = "wecom-acc3ss-token";

// With sign false, none of the three WeCom headers is sent.
std::pair<int, std::string> deliver_wecom(const TempDir& dir, uint16_t port, const std::string& body,
                                          const std::string& timestamp, bool sign = true) {
  const std::string file = dir.write("wecom.xml", body);
  std::string headers;
  if (sign) {
    // The token, timestamp, nonce and body each end a line. The lines are sorted bytewise
    // (LC_ALL=C), the newlines are deleted and the result is hashed with SHA-1. The echo ends the
    // body's line so it sorts like the others; this works only for a body with no newline of its
    // own.
    std::string signature = shell("(printf '%s\\n%s\\n%s\\n' '" + kWeComToken + "' '" + timestamp + "' 'n1'; cat '" +
                                  file + "'; echo) | LC_ALL=C sort | tr -d '\\n' | sha1sum | cut -d' ' -f1");
    while (!signature.empty() && signature.back() == '\n') signature.pop_back();
    headers = "-H 'X-WeCom-Timestamp: " + timestamp + "' -H 'X-WeCom-Nonce: n1' -H 'X-WeCom-Msg-Signature: " +
              signature + "'";
  }
  const std::string out = shell("curl -s -X POST --data-binary @'" + file + "' " + headers +
                                " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                                "/v1/im/wecom/webhook");
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, out};
  return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
}

}  // namespace

TEST(ServeImWeCom, APlainCallbackIsAnsweredThroughTheApi) {
  fixture::FixtureServer wecom;
  wecom.enqueue(fixture::ScriptedResponse::text(
      200, R"({"errcode":0,"errmsg":"ok","access_token":")" + kWeComAccess + R"(","expires_in":7200})"));
  wecom.enqueue(fixture::ScriptedResponse::text(200, R"({"errcode":0,"errmsg":"ok","msgid":"m"})"));

  ServeEnv e;
  auto env = e.env();
  env["SPDLOG_LEVEL"] = "debug";
  env["KESTRUNE_LLM__MOCK"] = "1";
  env["KESTRUNE_IM_WECOM__TOKEN"] = kWeComToken;
  env["KESTRUNE_IM_WECOM__CORP_ID"] = "corp1";
  env["KESTRUNE_IM_WECOM__SECRET"] = kWeComSecret;
  env["KESTRUNE_IM_WECOM__AGENT_ID"] = "7";
  env["KESTRUNE_IM_WECOM__AES_KEY"] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  env["KESTRUNE_IM_WECOM__API_BASE"] = wecom.url();
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  auto events = log_events(p.err());
  EXPECT_GE(event_index(events, "WARN serve: KESTRUNE_IM_WECOM__AES_KEY is set but encrypted payloads are not "
                                "supported in v1.1.3 — disable EncodingAESKey in the WeCom admin console for now"),
            0);

  // WeCom timestamps here are whole seconds.
  const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string body =
      "<xml><ToUserName><![CDATA[corp1]]></ToUserName><FromUserName><![CDATA[u1]]></FromUserName>"
      "<CreateTime>1</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[hello]]></Content>"
      "<MsgId>42</MsgId><AgentID>7</AgentID></xml>";
  auto accepted = deliver_wecom(e.dir, port, body, now);
  EXPECT_EQ(accepted.first, 200);
  EXPECT_EQ(accepted.second, R"({"status":"accepted"})");
  auto token = wecom.wait_request(0);
  // The token is fetched with a GET that carries the corp id and the encoded secret in the query
  // string.
  EXPECT_EQ(token.method, "GET");
  EXPECT_EQ(token.target, "/cgi-bin/gettoken?corpid=corp1&corpsecret=wecom%26s3cret%231");
  auto sent = wecom.wait_request(1);
  EXPECT_EQ(sent.target, "/cgi-bin/message/send?access_token=" + kWeComAccess);
  // The agent id from the variable "7" is sent as the JSON number 7.
  EXPECT_EQ(sent.body,
            R"({"touser":"u1","msgtype":"text","agentid":7,"text":{"content":"No LLM providers configured. Register one via `kestrune provider register`."},"safe":0})");

  // An encrypted body: no crypto is attached.
  auto encrypted = deliver_wecom(e.dir, port, "<xml><Encrypt>abc</Encrypt></xml>", now, false);
  EXPECT_EQ(encrypted.first, 400);
  EXPECT_EQ(encrypted.second.rfind("wecom encrypted payload received but EncodingAESKey not configured", 0), 0u);
  // A DOCTYPE is refused and nothing is stored for it.
  auto doctype = deliver_wecom(
      e.dir, port,
      "<!DOCTYPE xml [<!ENTITY x \"EXPANDED\">]><xml><ToUserName>corp1</ToUserName><FromUserName>u2</FromUserName>"
      "<MsgType>text</MsgType><Content>&x;</Content><MsgId>43</MsgId></xml>",
      now);
  EXPECT_EQ(doctype.first, 400);
  EXPECT_EQ(doctype.second, "decode xml: a document type declaration is not allowed");
  // The same valid body without any headers is refused with 401.
  auto unsigned_plain = deliver_wecom(e.dir, port, body, now, false);
  EXPECT_EQ(unsigned_plain.first, 401);

  for (int i = 0; i < 400 && p.err().find("wecom reply sent touser=u1") == std::string::npos; ++i) usleep(50000);
  EXPECT_NE(p.err().find("wecom reply sent touser=u1"), std::string::npos);
  EXPECT_EQ(e.sql("SELECT count(*) FROM messages WHERE content LIKE '%EXPANDED%'"), "0\n");
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  // The percent-encoded form of the secret must not be logged either.
  for (const auto& secret : {kWeComToken, kWeComSecret, kWeComAccess, std::string("wecom%26s3cret")}) {
    EXPECT_EQ(p.err().find(secret), std::string::npos) << secret;
  }
}

TEST(ServeImWeCom, AgentIdMustBeADecimal) {
  ServeEnv e;
  struct Case {
    std::string agent_id;
    bool complete;
  };
  // "-5" counts as a decimal, since a sign is accepted. Letters, an empty value and a leading
  // space make the credentials incomplete.
  for (const auto& c : std::vector<Case>{{"1000002", true}, {"-5", true}, {"abc", false}, {"", false}, {" 1000002", false}}) {
    auto env = e.env();
    env["KESTRUNE_IM_WECOM__TOKEN"] = "t";
    env["KESTRUNE_IM_WECOM__CORP_ID"] = "c";
    env["KESTRUNE_IM_WECOM__SECRET"] = "s";
    env["KESTRUNE_IM_WECOM__AGENT_ID"] = c.agent_id;
    ServerProcess p({"serve", "--port", "0"}, env);
    ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
    const bool warned = event_index(log_events(p.err()), "WARN serve: KESTRUNE_IM_WECOM__CORP_ID / __SECRET / "
                                                         "__AGENT_ID incomplete — WeCom replies will be stubbed") >= 0;
    EXPECT_EQ(warned, !c.complete) << "[" << c.agent_id << "]";
    // An empty POST gets 400 whatever the agent id is.
    EXPECT_EQ(parse_response(http_request(p.port().value(), "POST", "/v1/im/wecom/webhook")).status, 400)
        << c.agent_id;  // an empty body is no XML
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
  }
}
