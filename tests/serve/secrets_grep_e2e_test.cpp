// Known secret values given to `kestrune serve` (the owner password, the
// at-rest key, the audit signing key, a provider key, the IM platforms'
// tokens and secrets) must never come back out: not in a log line, an
// answer (headers included), an error text, a stored row or a file of the
// data directory, not even when the provider quotes its key in a refusal.
// The server runs twice over one store so that the provider
// key added through the API is read back, unsealed and used by turns.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"
#include "types/base64.h"
#include "types/json.h"

using namespace kestrune;
using namespace kestrune::testing;
using fixture::FixtureServer;
using fixture::ScriptedResponse;

namespace secrets_grep_test {

// One value to search for. name only labels a failure.
struct Secret {
  std::string name;
  std::string value;
};

// Each value is distinctive, so finding it anywhere in the output can only come from the
// configured secret.
const std::string kPassword = "Owner-Pw-q7Kd2-unique";
const std::string kAtRestBytes = "AtRest-Key-Zr4m-0123456789abcdef";  // 32 bytes
const std::string kAuditKey = "Audit-Key-Wv8p-unique";
const std::string kProviderKey = "sk-Provider-Key-Jt3x-unique";
const std::string kFeishuToken = "Feishu-Token-Hb6n-unique";
const std::string kFeishuSecret = "Feishu-Secret-Qc1s-unique";
const std::string kDingSecret = "Ding-Secret-Px5w-unique";
const std::string kWeComToken = "WeCom-Token-Ly9e-unique";
const std::string kWeComSecret = "WeCom-Secret-Mf2u-unique";

// The server receives the 32 key bytes as URL-safe base64 without padding. Both this form and the
// raw bytes are searched.
std::string at_rest_key() {
  return types::encode_base64(kAtRestBytes, types::Base64Alphabet::Url, types::Base64Padding::Forbidden);
}

// Builds a Basic header for the fixed user owner with canonical, padded standard base64.
std::string basic(const std::string& password) {
  return "Basic " + types::encode_base64("owner:" + password, types::Base64Alphabet::Standard,
                                         types::Base64Padding::Canonical);
}

// The encoded credentials are searched with "Basic " (6 characters) cut off. An echoed
// Authorization header is caught even if its scheme is rewritten.
std::vector<Secret> secrets() {
  return {{"owner password", kPassword},
          {"owner credentials header", basic(kPassword).substr(6)},
          {"at-rest key", at_rest_key()},
          {"at-rest key bytes", kAtRestBytes},
          {"audit signing key", kAuditKey},
          {"provider key", kProviderKey},
          {"Feishu verification token", kFeishuToken},
          {"Feishu app secret", kFeishuSecret},
          {"DingTalk app secret", kDingSecret},
          {"WeCom token", kWeComToken},
          {"WeCom secret", kWeComSecret}};
}

// One-shot EVP digest, hex-encoded high nibble first. A byte 0x3a becomes "3a", so SHA-256's 32
// bytes give 64 characters. It is used to sign Feishu deliveries.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A streamed chat completion answering `text`.
std::string completion(const std::string& text) {
  // head is shared by both chunks. The first carries the assistant text unescaped, the second has
  // an empty delta with finish_reason stop, and [DONE] ends the stream.
  const std::string head =
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"fake-model","choices":[{"index":0,"delta":)";
  return head + R"({"role":"assistant","content":")" + text + R"("},"finish_reason":null}]})" + "\n\n" + head +
         R"({},"finish_reason":"stop"}]})" + "\n\ndata: [DONE]\n\n";
}

// A provider's 401 that quotes the key it was sent.
std::string refusal_quoting_the_key() {
  // The message embeds the provider key. The probe check below expects the server to replace it
  // before passing the message on.
  return R"({"error":{"message":"Incorrect API key provided: )" + kProviderKey + R"(","type":"auth"}})";
}

// Collects what both runs produced. The two fixture servers stand in for the model provider and
// the Feishu API and keep the requests they receive.
class SecretsRun {
 public:
  ServeEnv e;
  FixtureServer model;
  FixtureServer feishu;
  // Everything that came out of the servers: logs and answers.
  std::vector<std::pair<std::string, std::string>> outputs;

  // The debug log level makes the server log as much as possible, so more lines are searched.
  // Feishu's API base points at the local fixture, so its token and send calls stay on loopback.
  std::map<std::string, std::string> env() const {
    auto env = e.env();
    env["SPDLOG_LEVEL"] = "debug";
    env["KESTRUNE_AUTH__USERNAME"] = "owner";
    env["KESTRUNE_AUTH__PASSWORD"] = kPassword;
    env["KESTRUNE_AT_REST_KEY"] = at_rest_key();
    env["KESTRUNE_AUDIT_SIGNING_KEY"] = kAuditKey;
    env["KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN"] = kFeishuToken;
    env["KESTRUNE_IM_FEISHU__APP_ID"] = "cli_secret_test";
    env["KESTRUNE_IM_FEISHU__APP_SECRET"] = kFeishuSecret;
    env["KESTRUNE_IM_FEISHU__API_BASE"] = feishu.url();
    env["KESTRUNE_IM_DINGTALK__APP_SECRET"] = kDingSecret;
    env["KESTRUNE_IM_WECOM__TOKEN"] = kWeComToken;
    env["KESTRUNE_IM_WECOM__CORP_ID"] = "corp_secret_test";
    env["KESTRUNE_IM_WECOM__SECRET"] = kWeComSecret;
    env["KESTRUNE_IM_WECOM__AGENT_ID"] = "1000002";
    return env;
  }

  // One request with the owner's credentials (or `auth`); the whole answer
  // is kept, head included.
  ParsedResponse call(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& auth = basic(kPassword),
                      const std::string& extra_headers = "") {
    // Writes the HTTP/1.1 request by hand so the raw answer, head included, can be kept.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    // An empty auth sends no Authorization header, which the IM webhook calls rely on.
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    req += extra_headers;
    // A POST or PUT always gets Content-Type and Content-Length, so an empty POST sends
    // Content-Length: 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Connection: close lets raw_http read the answer until the server closes.
    req += "Connection: close\r\n\r\n" + body;
    std::string raw = raw_http("127.0.0.1", port, req);
    // Every answer is recorded before parsing, including those from polling and failed requests.
    outputs.emplace_back("answer to " + method + " " + target, raw);
    return parse_response(raw);
  }

  // Called after the process has exited, so its output is complete when stored.
  void keep_logs(const std::string& run, const ServerProcess& p) {
    outputs.emplace_back(run + " standard output", p.out());
    outputs.emplace_back(run + " standard error", p.err());
  }
};

// Polls at most 1500 times at 20 ms each. Each poll goes through call, so its answers are scanned
// too.
void wait_idle(SecretsRun& run, uint16_t port, const std::string& session) {
  for (int i = 0; i < 1500; ++i) {
    if (run.call(port, "GET", "/v1/sessions/" + session + "/status").body == R"({"in_flight":false})") return;
    usleep(20000);
  }
  ADD_FAILURE() << "turn still in flight";
}


TEST(ServeSecretsGrep, NoSecretComesOutInLogsAnswersOrStoredRows) {
  SecretsRun run;
  {
    // smoke runs with the base environment only and must exit 0 before the first serve.
    ServerProcess smoke({"smoke"}, run.e.env());
    ASSERT_EQ(smoke.wait(), 0) << smoke.err();
  }

  // First run: sign in, set up the one provider with its key, probe it (the
  // model refuses), IM callbacks with wrong signatures, the admin and audit
  // reads.
  {
    ServerProcess p({"serve", "--port", "0"}, run.env());
    ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
    // value() throws if no port was reported.
    const uint16_t port = p.port().value();

    EXPECT_EQ(run.call(port, "GET", "/v1/sessions").status, 200);
    // A wrong suffix, a prefix of the password, and the password sent as a Bearer token must all
    // be refused without being echoed back.
    EXPECT_EQ(run.call(port, "GET", "/v1/sessions", "", basic(kPassword + "-wrong")).status, 401);
    EXPECT_EQ(run.call(port, "GET", "/v1/sessions", "", basic(kPassword.substr(0, 8))).status, 401);
    EXPECT_EQ(run.call(port, "GET", "/v1/admin/providers", "", "Bearer " + kPassword).status, 401);

    // Deleting every listed provider leaves the created one as the only provider, so the second
    // run's turns must use its key.
    auto listed = types::parse_json(run.call(port, "GET", "/v1/admin/providers").body);
    for (const auto& row : listed) {
      EXPECT_EQ(run.call(port, "DELETE", "/v1/admin/providers/" + row["id"].get<std::string>()).status, 204);
    }
    auto created = run.call(port, "POST", "/v1/admin/providers",
                            R"({"name":"secret-test","kind":"openai_compat","endpoint":")" + run.model.url("/v1") +
                                R"(","models":["fake-model"],"api_key":")" + kProviderKey + R"("})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string provider = types::parse_json(created.body)["id"];
    // Updating with the same key exercises the write path a second time.
    EXPECT_EQ(run.call(port, "PUT", "/v1/admin/providers/" + provider,
                       R"({"api_key":")" + kProviderKey + R"(","name":"secret-test"})")
                  .status,
              200);
    // An ftp endpoint is refused with 400. The scan later checks that the error text does not
    // quote the key sent with it.
    EXPECT_EQ(run.call(port, "POST", "/v1/admin/providers", R"({"name":"secret-test","kind":"openai_compat",)"
                                                            R"("endpoint":"ftp://x","api_key":")" +
                                                                kProviderKey + R"("})")
                  .status,
              400);
    run.model.enqueue(ScriptedResponse::text(401, refusal_quoting_the_key()));
    auto probed = run.call(port, "POST", "/v1/admin/providers/" + provider + "/probe", "{}");
    // The probe answers 200 and reports the failure as ok:false in its body.
    EXPECT_EQ(probed.status, 200) << probed.body;
    // Request 0 carried the key, which proves the key was really sent while nowhere echoed.
    EXPECT_EQ(run.model.wait_request(0).header("authorization").value_or(""), "Bearer " + kProviderKey);
    EXPECT_NE(probed.body.find(R"("ok":false)"), std::string::npos) << probed.body;
    EXPECT_NE(probed.body.find("Incorrect API key provided: [redacted-token]"), std::string::npos) << probed.body;
    EXPECT_EQ(run.call(port, "GET", "/v1/admin/providers").status, 200);

    // DingTalk and WeCom with wrong signatures.
    EXPECT_EQ(run.call(port, "POST", "/v1/im/dingtalk/webhook", R"({"msgtype":"text","text":{"content":"hi"}})", "",
                       "X-Dingtalk-Timestamp: " + std::to_string(std::time(nullptr) * 1000LL) +
                           "\r\nX-Dingtalk-Sign: AAAA\r\n")
                  .status,
              401);
    // The signature values are bogus, and only a 4xx or higher answer is required.
    EXPECT_GE(run.call(port, "GET", "/v1/im/wecom/webhook?msg_signature=0&timestamp=1&nonce=2&echostr=abc", "", "")
                  .status,
              400);

    // These reads only need to avoid a server error. Their answers are kept for the scan.
    for (const char* target : {"/healthz", "/v1/admin/audit/verify", "/v1/admin/audit", "/v1/admin/today",
                               "/v1/usage", "/v1/experts", "/v1/branding", "/v1/mcp/servers", "/v1/skills/installed"}) {
      EXPECT_LT(run.call(port, "GET", target).status, 500) << target;
    }
    // An audit export is requested so that any file it writes into the data directory is scanned
    // below.
    EXPECT_LT(run.call(port, "POST", "/v1/audit/exports", "{}").status, 500);
    p.interrupt();
    EXPECT_EQ(p.wait(), 0) << p.err();
    run.keep_logs("first run", p);
  }

  // Second run: the provider row is read back and its key unsealed; one
  // turn is answered, the next one refused by the model; a signed Feishu
  // message is answered through the platform.
  {
    // Same environment and same store: the provider row and its sealed key come from the first
    // run.
    ServerProcess p({"serve", "--port", "0"}, run.env());
    ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
    const uint16_t port = p.port().value();
    auto session = run.call(port, "POST", "/v1/sessions", R"({"user_id":"me"})");
    ASSERT_EQ(session.status, 201) << session.body;
    const std::string id = types::parse_json(session.body)["id"];
    // Requests already seen are counted first, so wait_request(seen) picks this turn's request.
    const size_t seen = run.model.requests().size();
    run.model.enqueue(ScriptedResponse::event_stream(completion("first answer")));
    EXPECT_EQ(run.call(port, "POST", "/v1/sessions/" + id + "/messages", R"({"content":"hello"})").status, 200);
    EXPECT_EQ(run.model.wait_request(seen).header("authorization").value_or(""), "Bearer " + kProviderKey);
    wait_idle(run, port, id);
    // The second turn is refused with the key quoted, and its status is not checked. wait_idle
    // lets its failure be stored before the store is scanned.
    run.model.enqueue(ScriptedResponse::text(401, refusal_quoting_the_key()));
    run.call(port, "POST", "/v1/sessions/" + id + "/messages", R"({"content":"again"})");
    wait_idle(run, port, id);
    EXPECT_EQ(run.call(port, "GET", "/v1/sessions/" + id + "/messages").status, 200);
    // Feishu: a signed message answered by the model (the reply asks the
    // platform for a token with the app secret), a forged one, a challenge
    // with a wrong token.
    run.model.enqueue(ScriptedResponse::event_stream(completion("im answer")));
    // Feishu's fixture answers first the tenant token request, then the message send, in that
    // order.
    run.feishu.enqueue(ScriptedResponse::text(
        200, R"({"code":0,"msg":"ok","tenant_access_token":"t-tenant","expire":7200})"));
    run.feishu.enqueue(ScriptedResponse::text(200, R"({"code":0,"data":{"message_id":"om_1"}})"));
    // The timestamp is in seconds, unlike DingTalk's milliseconds above.
    const std::string ts = std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string event =
        R"({"schema":"2.0","header":{"event_id":"ev1","event_type":"im.message.receive_v1","tenant_key":"tk1"},)"
        R"("event":{"sender":{"sender_id":{"open_id":"ou_1"}},"message":{"chat_id":"oc_1","message_type":"text",)"
        R"("content":"{\"text\":\"hello\"}"}}})";
    auto feishu_headers = [&](const std::string& sig) {
      return "X-Lark-Request-Timestamp: " + ts + "\r\nX-Lark-Request-Nonce: n1\r\nX-Lark-Signature: " + sig + "\r\n";
    };
    // The signature is the SHA-256 hex of timestamp, nonce, verification token and body,
    // concatenated in that order.
    EXPECT_EQ(run.call(port, "POST", "/v1/im/feishu/webhook", event, "",
                       feishu_headers(sha256_hex(ts + "n1" + kFeishuToken + event)))
                  .status,
              200);
    // Request 1 is the send that follows the token request, addressed by chat id.
    EXPECT_EQ(run.feishu.wait_request(1).target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    // 64 zeros is a well-formed but wrong signature and gets 401.
    EXPECT_EQ(run.call(port, "POST", "/v1/im/feishu/webhook", event, "", feishu_headers(std::string(64, '0'))).status,
              401);
    EXPECT_GE(run.call(port, "POST", "/v1/im/feishu/webhook",
                       R"({"type":"url_verification","token":"wrong","challenge":"c"})", "", feishu_headers("x"))
                  .status,
              400);
    EXPECT_EQ(run.call(port, "GET", "/v1/admin/audit/verify").status, 200);
    p.interrupt();
    EXPECT_EQ(p.wait(), 0) << p.err();
    run.keep_logs("second run", p);
  }

  // The store, row by row, and every other file of the data directory.
  run.outputs.emplace_back("store dump", shell("sqlite3 '" + run.e.db() + "' .dump"));
  // "ksenc1:" is looked for as the marker of the provider key stored sealed. Without it the scan
  // would not show whether the key reached the store, so the test stops here.
  ASSERT_NE(run.outputs.back().second.find("ksenc1:"), std::string::npos) << "the provider key is stored sealed";
  // Every regular file of the data directory is read in binary, the database file itself included.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.e.dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    run.outputs.emplace_back(entry.path().string(), bytes.str());
  }

  // Every secret is checked against every output. On failure up to 400 characters around the match
  // are shown, starting 200 before it: at 50 this shows 0–400, at 1000 it shows 800–1200.
  for (const auto& secret : secrets()) {
    for (const auto& [source, text] : run.outputs) {
      auto at = text.find(secret.value);
      EXPECT_EQ(at, std::string::npos)
          << secret.name << " in " << source << ": ..."
          << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
    }
  }
}

}  // namespace secrets_grep_test
