/*
 * Drives the session and message HTTP routes end to end through a router built over the migrated
 * SQLite fixture. Each test seeds rows directly or with a recursive SQL insert, then builds the
 * router and sends requests. It checks status, exact body text, member order and the rows left
 * behind. Requests carry the owner's Basic credentials unless a test exercises the path without
 * owner auth, where the user must come from the body or the query.
 */
#include <gtest/gtest.h>

#include "session_store_fixture.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using testing_api::SessionStore;

namespace {

// Parses a response body so tests can compare members instead of raw text.
types::Json json_of(const web::Response& r) { return types::parse_json(r.body); }

// Collects member names in the order the parsed object yields them. Comparing the result against a
// vector checks both which members appear and their order; an object with no members gives an
// empty vector.
std::vector<std::string> keys_of(const types::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

// With owner credentials and an empty body the answer has exactly five members, and working_dir is
// added only when the body gave one. The id is the five-character sess_ prefix plus 32 more
// characters, 37 in all.
TEST(SessionRoutes, CreateBelongsToTheAuthenticatedOwner) {
  SessionStore db;
  web::Router router = db.router();
  auto created = run(router.handle(json_request("POST", "/v1/sessions", "{}", {SessionStore::owner()})));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(testing_web::header(created, "content-type"), "application/json");
  types::Json view = json_of(created);
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"id", "user_id", "title", "model", "status"}));
  EXPECT_TRUE(view["id"].get<std::string>().starts_with("sess_"));
  EXPECT_EQ(view["id"].get<std::string>().size(), 37u);
  // No user was sent, so user_id comes from the credentials.
  EXPECT_EQ(view["user_id"], "owner");
  // An omitted title comes back as null, while an omitted model comes back as an empty string.
  EXPECT_TRUE(view["title"].is_null());
  EXPECT_EQ(view["model"], "");
  EXPECT_EQ(view["status"], "active");
  // The row is stored as answered.
  EXPECT_EQ(db.store().text("SELECT user_id FROM sessions WHERE id = '" + view["id"].get<std::string>() + "'"),
            "owner");

  // Another user in the body is ignored; a relative working directory is kept as given.
  auto other = run(router.handle(json_request(
      "POST", "/v1/sessions", R"({"user_id":"mallory","model":"gpt","title":" T ","working_dir":"rel/dir"})",
      {SessionStore::owner()})));
  // The body names another user, but user_id still follows the credentials, and the title keeps
  // its surrounding spaces untrimmed.
  types::Json v2 = json_of(other);
  EXPECT_EQ(v2["user_id"], "owner");
  EXPECT_EQ(v2["title"], " T ");
  EXPECT_EQ(v2["working_dir"], "rel/dir");
  // working_dir is appended as a sixth member, after status.
  EXPECT_EQ(keys_of(v2), (std::vector<std::string>{"id", "user_id", "title", "model", "status", "working_dir"}));
}

// Without owner auth the user must come from the body. Each case is checked by status and by a
// prefix of the body. Only the last case writes a row, so exactly one session exists at the end.
TEST(SessionRoutes, CreateRefusals) {
  // Passing false leaves owner_auth unset on the state.
  SessionStore db(false);
  web::Router router = db.router();
  struct Case {
    const char* name;
    std::string body;
    uint16_t status;
    std::string answer_prefix;
  };
  // A 400 means decoding succeeded but user_id is missing or empty. A 422 comes from the body
  // decoder itself: null for a string member, a repeated key or a wrong member type. A two-space
  // user is not trimmed, so it is accepted.
  const Case cases[] = {
      {"no user without owner auth", "{}", 400,
       R"({"code":"bad_request","message":"bad request: user_id is required"})"},
      {"empty user", R"({"user_id":""})", 400, R"({"code":"bad_request")"},
      {"null user", R"({"user_id":null})", 422, "Failed to deserialize the JSON body"},
      {"null model", R"({"user_id":"u","model":null})", 422, "Failed to deserialize the JSON body"},
      {"repeated key", R"({"user_id":"a","user_id":"b"})", 422, "Failed to deserialize the JSON body"},
      {"wrong type", R"({"user_id":"u","title":5})", 422, "Failed to deserialize the JSON body"},
      {"blank user is a user", R"({"user_id":"  "})", 201, R"({"id":"sess_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No headers are passed, so the request carries no Authorization.
    auto res = run(router.handle(json_request("POST", "/v1/sessions", c.body)));
    EXPECT_EQ(res.status, c.status);
    // Only the leading characters are compared, so the accepted case just checks that the id
    // starts with sess_.
    EXPECT_EQ(res.body.substr(0, c.answer_prefix.size()), c.answer_prefix);
  }
  EXPECT_EQ(db.store().count("SELECT count(*) FROM sessions"), 1);
}

// The list defaults to 100 rows and clamps limit into 1..1000. It filters by user and orders
// newest update first. The seed inserts i = 0..1004, 1005 rows, with updated_at minute i/60 and
// second i%60; i = 1004 gives 00:16:44, the newest.
TEST(SessionRoutes, ListClampsItsPage) {
  SessionStore db;
  // 1005 sessions of the owner with distinct update times, one of someone else.
  db.store().exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1004) "
      "INSERT INTO sessions (id, user_id, model, status, created_at, updated_at) "
      "SELECT printf('s%04d', i), 'owner', '', 'active', '2026-01-01T00:00:00Z', "
      "printf('2026-01-01T00:%02d:%02dZ', i / 60, i % 60) FROM n");
  // Belongs to another user, so it never counts toward the owner's pages.
  db.add_session("x1", "someone");
  web::Router router = db.router();
  // Returns -1 on a non-200 answer so that the count assertion also fails visibly.
  auto count = [&](const std::string& query) -> long {
    auto res = run(router.handle(make_request("GET", "/v1/sessions" + query, {SessionStore::owner()})));
    EXPECT_EQ(res.status, 200) << query << " " << res.body;
    return res.status == 200 ? static_cast<long>(json_of(res).size()) : -1;
  };
  EXPECT_EQ(count(""), 100);
  // Both a zero and a negative limit clamp up to 1.
  EXPECT_EQ(count("?limit=0"), 1);
  EXPECT_EQ(count("?limit=-5"), 1);
  EXPECT_EQ(count("?limit=5000"), 1000);
  // Offset 1004 leaves only the last of the owner's 1005 rows, even though limit is 3.
  EXPECT_EQ(count("?limit=3&offset=1004"), 1);
  // The query's user_id overrides the user taken from the credentials.
  EXPECT_EQ(count("?user_id=someone"), 1);
  // An empty user_id is kept as the empty name, which owns no rows, rather than falling back to
  // the owner.
  EXPECT_EQ(count("?user_id="), 0);  // the empty user name, not the owner
  // A negative offset behaves as zero: the first row is s1004, the newest.
  auto newest =
      json_of(run(router.handle(make_request("GET", "/v1/sessions?limit=2&offset=-10", {SessionStore::owner()}))));
  EXPECT_EQ(newest[0]["id"], "s1004");
  EXPECT_EQ(newest[1]["id"], "s1003");
  // Non-integer, unparsable or repeated query values answer 400 with a plain-text body, not the
  // JSON error body.
  for (const char* bad : {"?limit=1.5", "?limit=abc", "?limit=1&limit=2", "?offset=x"}) {
    auto res = run(router.handle(make_request("GET", std::string("/v1/sessions") + bad, {SessionStore::owner()})));
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(testing_web::header(res, "content-type"), "text/plain; charset=utf-8");
  }

  // With no owner auth and no user_id in the query, the list refuses with the JSON bad_request
  // body.
  SessionStore open(false);
  web::Router anon = open.router();
  auto res = run(anon.handle(make_request("GET", "/v1/sessions")));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"code":"bad_request","message":"bad request: user_id is required"})");
}

// PATCH treats a null title as no change, an empty string as a value to store, and an empty object
// as no change at all. A missing id answers 404 for both GET and PATCH.
TEST(SessionRoutes, GetAndUpdate) {
  SessionStore db;
  // The third argument is spliced into the SQL as is, hence the quoted literal.
  db.add_session("s1", "owner", "'Old'");
  web::Router router = db.router();
  auto patch = [&](const std::string& target, const std::string& body) {
    return run(router.handle(json_request("PATCH", target, body, {SessionStore::owner()})));
  };
  EXPECT_EQ(json_of(patch("/v1/sessions/s1", R"({"title":null})"))["title"], "Old");
  auto emptied = json_of(patch("/v1/sessions/s1", R"({"title":"","working_dir":""})"));
  EXPECT_EQ(emptied["title"], "");
  EXPECT_EQ(emptied["working_dir"], "");
  auto got = run(router.handle(make_request("GET", "/v1/sessions/s1", {SessionStore::owner()})));
  // The exact text pins the member order, with working_dir present because it was set to the empty
  // string. The model m comes from add_session.
  EXPECT_EQ(got.body, R"({"id":"s1","user_id":"owner","title":"","model":"m","status":"active","working_dir":""})");
  EXPECT_EQ(json_of(patch("/v1/sessions/s1", "{}"))["title"], "");

  for (const char* method : {"GET", "PATCH"}) {
    auto res = method == std::string("GET")
                   ? run(router.handle(make_request("GET", "/v1/sessions/nope", {SessionStore::owner()})))
                   : patch("/v1/sessions/nope", R"({"title":"x"})");
    EXPECT_EQ(res.status, 404) << method;
    EXPECT_EQ(res.body, R"({"code":"not_found","message":"not found"})");
  }
  // The PATCH to the missing id created no row.
  EXPECT_EQ(db.store().count("SELECT count(*) FROM sessions"), 1);
}

// Messages list by created_at instant and then by id, and timestamps are rendered in UTC with Z.
// For example, 30.25+00:00 becomes 30.250Z, a whole second has no fraction, and a microsecond
// fraction keeps six digits. Block contents pass through, except that a score of 1e39 comes back
// as null.
TEST(MessageRoutes, ListRendersEveryBlockInStoredOrder) {
  SessionStore db;
  db.add_session("s1");
  db.add_session("empty");
  // Equal instants list by id; the stored text form does not matter.
  db.add_message(
      "msg_b", "s1", "assistant",
      R"([{"type":"text","text":"calling"},{"type":"tool_call","tool_call_id":"c1","name":"search","arguments":{"q":[1,2]}}])",
      "2026-03-01T08:15:30.25+00:00");
  // Same instant as msg_b but written later, yet listed first because its id sorts first.
  db.add_message("msg_a", "s1", "user", R"([{"type":"text","text":" hi "}])", "2026-03-01T08:15:30.25+00:00");
  db.add_message("msg_c", "s1", "tool", R"([{"type":"tool_result","tool_call_id":"c1","output":null,"is_error":true}])",
                 "2026-03-01T08:15:31+00:00");
  db.add_message(
      "msg_d", "s1", "assistant",
      R"([{"type":"citation","source_uri":"file:///a","span":[3,9],"score":1e39,"preview":"p","collection_id":"k"},)"
      R"({"type":"citation","source_uri":"u","span":[0,1],"score":0.5,"preview":"","collection_id":""},)"
      R"({"type":"tool_call","tool_call_id":"c2","name":"n","arguments":"not json"}])",
      "2026-03-01T08:15:31.000001+00:00");
  web::Router router = db.router();
  auto list = [&](const std::string& target) {
    return run(router.handle(make_request("GET", target, {SessionStore::owner()})));
  };
  auto res = list("/v1/sessions/s1/messages");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"([{"id":"msg_a","session_id":"s1","role":"user","content":[{"type":"text","text":" hi "}],)"
            R"("created_at":"2026-03-01T08:15:30.250Z"},)"
            R"({"id":"msg_b","session_id":"s1","role":"assistant","content":[{"type":"text","text":"calling"},)"
            R"({"type":"tool_call","tool_call_id":"c1","name":"search","arguments":{"q":[1,2]}}],)"
            R"("created_at":"2026-03-01T08:15:30.250Z"},)"
            R"({"id":"msg_c","session_id":"s1","role":"tool","content":[{"type":"tool_result","tool_call_id":"c1",)"
            R"("output":null,"is_error":true}],"created_at":"2026-03-01T08:15:31Z"},)"
            R"({"id":"msg_d","session_id":"s1","role":"assistant","content":[{"type":"citation",)"
            R"("source_uri":"file:///a","span":[3,9],"score":null,"preview":"p","collection_id":"k"},)"
            R"({"type":"citation","source_uri":"u","span":[0,1],"score":0.5,"preview":"","collection_id":""},)"
            R"({"type":"tool_call","tool_call_id":"c2","name":"n","arguments":"not json"}],)"
            R"("created_at":"2026-03-01T08:15:31.000001Z"}])");

  // Collects the listed ids for a query on s1's messages.
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& m : json_of(list("/v1/sessions/s1/messages" + query))) out.push_back(m["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  // A zero limit clamps up to 1, as in the session list.
  EXPECT_EQ(ids("?limit=0"), V{"msg_a"});
  EXPECT_EQ(ids("?limit=-5"), V{"msg_a"});
  EXPECT_EQ(ids("?limit=2&offset=1"), (V{"msg_b", "msg_c"}));
  // A negative offset behaves as zero.
  EXPECT_EQ(ids("?offset=-3&limit=1"), V{"msg_a"});
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ(ids("?offset=10"), V{});
  // An existing session with no messages answers an empty array, not 404.
  EXPECT_EQ(list("/v1/sessions/empty/messages").body, "[]");
  EXPECT_EQ(list("/v1/sessions/s1/messages?limit=abc").status, 400);
  auto unknown = list("/v1/sessions/nope/messages");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"not_found","message":"not found"})");
}

// Seeds 1100 messages (i = 0..1099): the default page is 100 and a large limit is capped at 1000.
TEST(MessageRoutes, ListAtMostAThousand) {
  SessionStore db;
  db.add_session("s1");
  db.store().exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1099) "
      "INSERT INTO messages (id, session_id, role, content, created_at) "
      "SELECT printf('msg_%04d', i), 's1', 'user', '[]', '2026-01-01T00:00:00Z' FROM n");
  web::Router router = db.router();
  auto size = [&](const char* q) {
    return json_of(run(router.handle(
                       make_request("GET", std::string("/v1/sessions/s1/messages") + q, {SessionStore::owner()}))))
        .size();
  };
  EXPECT_EQ(size(""), 100u);
  EXPECT_EQ(size("?limit=5000"), 1000u);
}

// A message addressed under the wrong session answers 404 and stays stored. The first correct
// delete answers 204 with an empty body, and repeating it answers 404.
TEST(MessageRoutes, Delete) {
  SessionStore db;
  db.add_session("s1");
  db.add_session("s2");
  db.add_message("msg_a", "s1", "user", "[]", "2026-01-01T00:00:00Z");
  web::Router router = db.router();
  auto del = [&](const std::string& target) {
    return run(router.handle(make_request("DELETE", target, {SessionStore::owner()})));
  };
  auto wrong_session = del("/v1/sessions/s2/messages/msg_a");
  EXPECT_EQ(wrong_session.status, 404);
  EXPECT_EQ(db.store().count("SELECT count(*) FROM messages"), 1);
  auto first = del("/v1/sessions/s1/messages/msg_a");
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(db.store().count("SELECT count(*) FROM messages"), 0);
  auto again = del("/v1/sessions/s1/messages/msg_a");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"code":"not_found","message":"not found"})");
}
