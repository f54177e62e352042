// Session, message, fork, watcher and chat routes through `kestrune serve`,
// driven by curl, with rows written by the sqlite3 program.
#include <gtest/gtest.h>

#include <thread>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;
using kestrune::types::Json;
using kestrune::types::parse_json;

namespace {

using Reply = CurlReply;

// Each test starts its own `kestrune serve` child on a port the OS picks and reaches it with curl.
// The destructor stops whichever server is running when the test ends.
class ServedSessions : public ::testing::Test {
 protected:
  ServeEnv e;
  std::unique_ptr<ServerProcess> server;
  // Stays 0 until start reads the announced port; if no port is parsed it is left at 0, so later
  // calls go to port 0 and fail rather than reaching another server.
  uint16_t port = 0;

  // std::map::insert keeps keys that are already present, so `extra` adds variables but cannot
  // override one the base environment already sets. The ASSERT only returns from this helper, so a
  // server that never prints "running at" leaves port at 0 and the test goes on failing its
  // checks.
  void start(std::map<std::string, std::string> extra) {
    auto env = e.env();
    env.insert(extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
    ASSERT_TRUE(server->wait_for_output("running at")) << server->err();
    port = server->port().value_or(0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // With owner set, `-u owner:pw` makes curl send Basic credentials; passing false sends none,
  // which the tests use for 401 checks and for servers started without credentials.
  Reply call(std::vector<std::string> args, bool owner = true) {
    if (owner) args.insert(args.begin(), {"-u", "owner:pw"});
    return curl_call(args);
  }
  // The body is sent byte for byte with --data-binary, so malformed or duplicate-key JSON reaches
  // the server unchanged.
  Reply json(const std::string& method, const std::string& path, const std::string& body, bool owner = true) {
    return call({"-X", method, "-H", "Content-Type: application/json", "--data-binary", body, url(path)}, owner);
  }
  // Interrupt, then wait, so the child has exited before the members are destroyed after this body
  // runs.
  ~ServedSessions() override {
    if (server) {
      server->interrupt();
      server->wait();
    }
  }
};

// Keys come out in the Json's iteration order, and callers compare against an exact vector, so the
// order of fields in a reply is checked along with the field names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST_F(ServedSessions, SessionsMessagesForksAndWatchers) {
  start({{"KESTRUNE_AUTH__USERNAME", "owner"}, {"KESTRUNE_AUTH__PASSWORD", "pw"}});

  // An empty object from an authenticated caller is enough: user_id comes from the credentials,
  // title is null rather than absent, and model is an empty string.
  auto created = json("POST", "/v1/sessions", "{}");
  ASSERT_EQ(created.status, 201) << created.body;
  Json view = parse_json(created.body);
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"id", "user_id", "title", "model", "status"}));
  EXPECT_EQ(view["user_id"], "owner");
  EXPECT_TRUE(view["title"].is_null());
  EXPECT_EQ(view["model"], "");
  const std::string id = view["id"];

  // An explicit null user_id and a repeated key are both refused with 422, so duplicates are not
  // resolved by taking the last value.
  EXPECT_EQ(json("POST", "/v1/sessions", R"({"user_id":null})").status, 422);
  EXPECT_EQ(json("POST", "/v1/sessions", R"({"title":"a","title":"b"})").status, 422);
  EXPECT_EQ(call({url("/v1/sessions")}, false).status, 401);

  // 1004 more sessions of the owner, written directly.
  e.sql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1003) INSERT INTO sessions "
      "(id, user_id, model, status, created_at, updated_at) SELECT printf('bulk%04d', i), 'owner', '', 'active', "
      "'2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z' FROM n;");
  // Counts the elements of the listed array. With 1 created plus 1004 bulk sessions (i runs 0 to
  // 1003), the cases show limit 0 and -5 giving 1, 5000 giving 1000, no limit giving 100, and a
  // fractional limit giving 400.
  auto size_of = [&](const std::string& query) { return parse_json(call({url("/v1/sessions" + query)}).body).size(); };
  EXPECT_EQ(size_of("?limit=0"), 1u);
  EXPECT_EQ(size_of("?limit=-5"), 1u);
  EXPECT_EQ(size_of("?limit=5000"), 1000u);
  EXPECT_EQ(size_of(""), 100u);
  EXPECT_EQ(call({url("/v1/sessions?limit=1.5")}).status, 400);

  // An empty title is kept as the empty string, not turned into null.
  auto patched = json("PATCH", "/v1/sessions/" + id, R"({"title":""})");
  EXPECT_EQ(parse_json(patched.body)["title"], "");
  auto unknown = call({url("/v1/sessions/nope")});
  // Unknown sessions answer with this exact error body, which the test matches byte for byte.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"not_found","message":"not found"})");

  // Messages written by sqlite3: equal instants list by id; arguments are a JSON value; a score that no
  // float holds is null.
  e.sql("UPDATE sessions SET title = 'T' WHERE id = '" + id + "';");
  e.sql(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
      "('msg_b', '" +
      id +
      "', 'assistant', "
      "'[{\\\"type\\\":\\\"tool_call\\\",\\\"tool_call_id\\\":\\\"c\\\",\\\"name\\\":\\\"t\\\",\\\"arguments\\\":{"
      "\\\"k\\\":[1]}}]', '2026-01-01T00:00:00+00:00'),"
      "('msg_a', '" +
      id +
      "', 'user', '[{\\\"type\\\":\\\"text\\\",\\\"text\\\":\\\"q\\\"}]', '2026-01-01T00:00:00+00:00'),"
      "('msg_c', '" +
      id +
      "', 'assistant', "
      "'[{\\\"type\\\":\\\"citation\\\",\\\"source_uri\\\":\\\"u\\\",\\\"span\\\":[1,2],\\\"score\\\":1e39,"
      "\\\"preview\\\":\\\"p\\\",\\\"collection_id\\\":\\\"k\\\"}]', '2026-01-01T00:00:01+00:00');");
  // msg_a and msg_b share one instant, so msg_a comes first by id; msg_c is one second later and
  // comes last.
  auto listed = parse_json(call({url("/v1/sessions/" + id + "/messages")}).body);
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "msg_a");
  EXPECT_EQ(listed[1]["id"], "msg_b");
  // The arguments come back as a JSON object equal to the stored one, not as a string.
  EXPECT_EQ(listed[1]["content"][0]["arguments"], parse_json(R"({"k":[1]})"));
  EXPECT_TRUE(listed[2]["content"][0]["score"].is_null());
  // A stored +00:00 offset is listed with the Z suffix.
  EXPECT_EQ(listed[2]["created_at"], "2026-01-01T00:00:01Z");

  // Forks.
  auto fork = json("POST", "/v1/sessions/" + id + "/fork", R"({"from_message_id":"msg_b"})");
  // Forking from msg_b copies the messages up to and including it, which here means msg_a and
  // msg_b.
  ASSERT_EQ(fork.status, 201) << fork.body;
  Json forked = parse_json(fork.body);
  // The fork's title is "Fork: " plus the parent's title, here "T".
  EXPECT_EQ(forked["title"], "Fork: T");
  EXPECT_EQ(forked["parent_session_id"], id);
  const std::string child = forked["id"];
  // The copies count excludes the source ids, so both copied rows carry fresh ids; sqlite3 prints
  // the count followed by a newline.
  EXPECT_EQ(e.sql("SELECT count(*) FROM messages WHERE session_id = '" + child + "' AND id NOT IN ('msg_a','msg_b');"),
            "2\n");
  // Takes any message of the child as the fork point; substr(0, 36) drops the trailing newline
  // from the sqlite3 output on the assumption that ids are 36 characters long.
  auto again =
      json("POST", "/v1/sessions/" + child + "/fork",
           R"({"from_message_id":")" +
               e.sql("SELECT id FROM messages WHERE session_id = '" + child + "' LIMIT 1;").substr(0, 36) + R"("})");
  // Forking a fork keeps "Fork: T" rather than stacking a second prefix.
  EXPECT_EQ(parse_json(again.body)["title"], "Fork: T");
  e.sql(
      "INSERT INTO sessions (id, user_id, model, status, created_at, updated_at) VALUES ('other', 'owner', '', "
      "'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');");
  e.sql(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('msg_o', 'other', 'user', '[]', "
      "'2026-01-01T00:00:00Z');");
  // msg_o exists but belongs to the session "other", so forking `id` from it is 404.
  EXPECT_EQ(json("POST", "/v1/sessions/" + id + "/fork", R"({"from_message_id":"msg_o"})").status, 404);
  // A whitespace-only id is a 400 with this message, while a body with no from_message_id at all
  // is a 422.
  EXPECT_EQ(json("POST", "/v1/sessions/" + id + "/fork", R"({"from_message_id":"  "})").body,
            R"({"code":"bad_request","message":"bad request: from_message_id must be non-empty"})");
  EXPECT_EQ(json("POST", "/v1/sessions/" + id + "/fork", R"({"title":"x"})").status, 422);
  // Once "other" is archived, forking it is refused with 409 and a conflict body.
  e.sql("UPDATE sessions SET status = 'archived' WHERE id = 'other';");
  auto archived = json("POST", "/v1/sessions/other/fork", R"({"from_message_id":"msg_o"})");
  EXPECT_EQ(archived.status, 409);
  EXPECT_EQ(archived.body, R"({"code":"conflict","message":"conflict: archived"})");

  // Deleting a message: 204, then the store has no such row.
  EXPECT_EQ(call({"-X", "DELETE", url("/v1/sessions/" + id + "/messages/msg_c")}).status, 204);
  // The first delete removed the row, so the repeated delete finds nothing and answers 404.
  EXPECT_EQ(call({"-X", "DELETE", url("/v1/sessions/" + id + "/messages/msg_c")}).status, 404);

  // Watchers, turn status and cancel.
  EXPECT_EQ(call({url("/v1/watchers?session_id=s1")}).body, "[]");
  // An unknown watcher is a 404 whose message names the id.
  auto pause = call({"-X", "POST", url("/v1/watchers/abc/pause")});
  EXPECT_EQ(pause.status, 404);
  EXPECT_EQ(pause.body, R"({"code":"not_found","message":"watcher not found: abc"})");
  EXPECT_EQ(call({url("/v1/sessions/" + id + "/status")}).body, R"({"in_flight":false})");
  // Status of an unknown session is 404, whereas cancel on an unknown session answers normally
  // with cancelled false.
  EXPECT_EQ(call({url("/v1/sessions/nope/status")}).status, 404);
  EXPECT_EQ(call({"-X", "POST", url("/v1/sessions/nope/cancel")}).body, R"({"cancelled":false})");
}

// Without configured credentials, creating a session needs user_id in the body: 400 without it,
// 201 with it.
TEST_F(ServedSessions, WithoutCredentialsTheBodyNamesTheUser) {
  start({});
  auto refused = json("POST", "/v1/sessions", "{}", false);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"bad_request","message":"bad request: user_id is required"})");
  EXPECT_EQ(json("POST", "/v1/sessions", R"({"user_id":"me"})", false).status, 201);
}

// Uses the mock model. curl's -N turns off output buffering for the event stream.
TEST_F(ServedSessions, AMockTurnStreamsAndIsStored) {
  start({{"KESTRUNE_LLM__MOCK", "1"}});
  auto created = json("POST", "/v1/sessions", R"({"user_id":"me"})", false);
  const std::string id = parse_json(created.body)["id"];
  auto turn = call({"-N", "-H", "Content-Type: application/json", "--data-binary", R"({"content":" hi "})",
                    url("/v1/sessions/" + id + "/messages")},
                   false);
  ASSERT_EQ(turn.status, 200) << turn.body;
  // The stream opens with an event line, numbers its events from id 1, and ends with a done event
  // whose stop_reason is completed.
  EXPECT_TRUE(turn.body.starts_with("event: ")) << turn.body;
  EXPECT_NE(turn.body.find("id: 1\n"), std::string::npos);
  EXPECT_NE(turn.body.find(R"(data: {"type":"done","stop_reason":"completed"})"), std::string::npos) << turn.body;
  // The turn task stores the reply after the stream's end; wait for the slot.
  for (int i = 0; i < 500; ++i) {
    // Polls at most 500 times at 20 ms, about ten seconds; if the turn never finishes, the loop
    // still ends and the size check below fails.
    if (call({url("/v1/sessions/" + id + "/status")}, false).body == R"({"in_flight":false})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto messages = parse_json(call({url("/v1/sessions/" + id + "/messages")}, false).body);
  ASSERT_EQ(messages.size(), 2u);
  // The user's text is stored as sent, including the surrounding spaces.
  EXPECT_EQ(messages[0]["content"][0]["text"], " hi ");
  EXPECT_EQ(messages[1]["role"], "assistant");
}

// Provider administration and branding: behind the owner gate when
// credentials are configured, keys sealed at rest with a ring, and open
// (with the warning, once) without credentials.
TEST_F(ServedSessions, ProviderAdministrationAndBranding) {
  // The at-rest key is what lets stored API keys be sealed.
  start({{"KESTRUNE_AUTH__USERNAME", "owner"},
         {"KESTRUNE_AUTH__PASSWORD", "pw"},
         {"KESTRUNE_AT_REST_KEY", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"}});
  // All seven routes sit behind the owner gate, so each answers 401 without credentials.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/admin/providers"},        {"POST", "/v1/admin/providers"},
      {"PUT", "/v1/admin/providers/p"},      {"DELETE", "/v1/admin/providers/p"},
      {"POST", "/v1/admin/providers/p/probe"}, {"GET", "/v1/branding"},
      {"PUT", "/v1/branding"}};
  for (const auto& [method, path] : routes) {
    EXPECT_EQ(json(method, path, "{}", false).status, 401) << method << " " << path;
  }
  auto created = json("POST", "/v1/admin/providers",
                      R"({"name":"hosted","kind":"mistral","endpoint":"https://m.example","api_key":"sk-e2e-secret"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The secret is never echoed back in the created provider.
  EXPECT_EQ(created.body.find("sk-e2e-secret"), std::string::npos);
  const std::string id = parse_json(created.body)["id"].get<std::string>();
  // The stored column starts with the "ksenc1:" prefix rather than the plain key; sqlite3 adds the
  // newline.
  EXPECT_EQ(e.sql("SELECT substr(api_key, 1, 7) FROM llm_providers WHERE id = '" + id + "'"), "ksenc1:\n");
  auto listing = call({url("/v1/admin/providers")});
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find("sk-e2e-secret"), std::string::npos);
  EXPECT_NE(listing.body.find("\"has_api_key\":true"), std::string::npos);
  // PUT and DELETE of an unknown provider both answer 404 with the same body.
  auto missing = json("PUT", "/v1/admin/providers/prov_none", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"not_found","message":"provider not found"})");
  auto delete_missing = call({"-X", "DELETE", url("/v1/admin/providers/prov_none")});
  EXPECT_EQ(delete_missing.status, 404);
  EXPECT_EQ(delete_missing.body, R"({"code":"not_found","message":"provider not found"})");
  // The assistant name is trimmed before it is stored and returned.
  EXPECT_EQ(json("PUT", "/v1/branding", R"({"assistant_name":"  word  "})").body, R"({"assistant_name":"word"})");
  EXPECT_EQ(call({url("/v1/branding")}).body, R"({"assistant_name":"word"})");
  EXPECT_EQ(server->err().find("is UNAUTHENTICATED"), std::string::npos);

  // The first server is stopped before start replaces it. The new one has no credentials, and the
  // branding read below shows the stored name survives the restart.
  server->interrupt();
  server->wait();
  start({});
  EXPECT_EQ(call({url("/v1/admin/providers")}, false).status, 200);
  EXPECT_EQ(call({url("/v1/branding")}, false).body, R"({"assistant_name":"word"})");
  EXPECT_EQ(json("POST", "/v1/admin/providers", R"({"name":"local","kind":"ollama","endpoint":"http://127.0.0.1:1"})",
                 false)
                .status,
            201);
  const std::string err = server->err();
  const std::string warning = "provider management (/v1/admin/providers) is UNAUTHENTICATED";
  ASSERT_NE(err.find(warning), std::string::npos);
  // Searching again from one past the first hit proves the warning was printed only once.
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos);
}

// Outcomes, usage and the daily digest through `kestrune serve`, rows of the
// reports written with the sqlite3 program.
TEST_F(ServedSessions, OutcomesUsageAndTheDailyDigest) {
  start({{"KESTRUNE_AUTH__USERNAME", "owner"}, {"KESTRUNE_AUTH__PASSWORD", "pw"}, {"KESTRUNE_LLM__MOCK", "1"}});
  // Metadata is sent with keys in the order b, a; the listing below returns them in that same
  // order.
  auto recorded = json("POST", "/v1/outcomes", R"({"agent_name":"bot","kind":"hours_saved","value":2,"metadata":{"b":1,"a":2}})");
  EXPECT_EQ(recorded.status, 201);
  EXPECT_EQ(recorded.body, R"({"ok":true})");
  // A body sent without the JSON content type is refused with 415.
  EXPECT_EQ(call({"-X", "POST", "--data-binary", "{}", url("/v1/outcomes")}).status, 415);
  // A value given as a string is a 422 type error, while well-typed but empty or negative fields
  // give 400.
  EXPECT_EQ(json("POST", "/v1/outcomes", R"({"agent_name":"bot","kind":"k","value":"2"})").status, 422);
  auto refused = json("POST", "/v1/outcomes", R"({"agent_name":"","kind":"","value":-1})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":"invalid_request","message":"invalid request: kind must not be empty"})");
  // Stamped in whole seconds: listed once the next second has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto listed = call({url("/v1/outcomes")});
  Json rows = parse_json(listed.body);
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  // The exact key list also pins the order in which an outcome row's fields are serialized.
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"session_id", "agent_name", "kind", "value", "unit",
                                                         "description", "attributed_at", "metadata"}));
  EXPECT_EQ(rows[0]["metadata"].dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(rows[0]["attributed_at"].get<std::string>().back(), 'Z');
  // Range names are case-sensitive: "7D" is refused, and the message lists 24h, 7d and 30d.
  EXPECT_EQ(call({url("/v1/outcomes?range=7D")}).body,
            R"({"code":"invalid_request","message":"invalid request: invalid argument: unknown range '7D'; expected 24h | 7d | 30d"})");

  // 125 prompt tokens at 1.0 USD per 1000 cost 0.125 USD, which is 12.5 cents; the report gives 13
  // for both the row and the total.
  e.sql("INSERT INTO llm_providers (id, name, kind, endpoint, cost_per_1k_input_usd, cost_per_1k_output_usd) VALUES "
        "('priced', 'priced', 'ollama', 'http://127.0.0.1:1', 1.0, 1.0); INSERT INTO token_usage (ts, provider_id, "
        "model, prompt_tokens, completion_tokens) VALUES ('2026-03-01T00:00:00Z', 'priced', 'm', 125, 0)");
  // until bounds the window, and a day bucket carries only the date part of the timestamp.
  EXPECT_EQ(call({url("/v1/usage?until=2026-03-02T00:00:00Z")}).body,
            R"({"rows":[{"bucket":"2026-03-01","input_tokens":125,"output_tokens":0,"cost_cents":13}],)"
            R"("total_input_tokens":125,"total_output_tokens":0,"cost_cents":13})");
  // group_by is case-sensitive too: "Day" is a 400.
  EXPECT_EQ(call({url("/v1/usage?group_by=Day")}).status, 400);

  auto created = json("POST", "/v1/sessions", "{}");
  ASSERT_EQ(created.status, 201);
  auto digest = call({url("/v1/admin/today?kind=chat")});
  EXPECT_EQ(digest.status, 200);
  Json items = parse_json(digest.body);
  // Only the session just created shows up in the chat digest, and since it has no messages its
  // preview is null.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["session_id"], parse_json(created.body)["id"]);
  EXPECT_TRUE(items[0]["last_message_preview"].is_null());
  EXPECT_EQ(call({url("/v1/admin/today")}, false).status, 401);
}
