/*
 * Tests session forking: fork_title, which picks the child's title from a given title or the
 * parent's, then POST /v1/sessions/{id}/fork over a SQLite session fixture, checking that the
 * child takes the parent's fields and gets copies with fresh ids of the messages up to the fork
 * point, along with the route's refusals, an unwired forker and a failing store. The remaining
 * tests read sessions back through SqliteSessionTranscriptSource, which turns stored messages into
 * a transcript and takes tool calls from audit_log rows. Every request carries the fixture's owner
 * header except in the failing-store test, which builds its own in-memory store and router.
 */
#include <gtest/gtest.h>

#include "api/routes.h"
#include "session_store_fixture.h"
#include "sessions_bridge/transcript_source.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using testing_api::SessionStore;

namespace {

types::Json json_of(const web::Response& r) { return types::parse_json(r.body); }

}  // namespace

TEST(ForkTitle, DerivedFromTheParent) {
  using sessions_bridge::fork_title;
  using O = std::optional<std::string>;
  // With no given title, the parent's title gets the prefix unless it already starts with exactly
  // "Fork: "; the check is case-sensitive, so "fork: T" is prefixed again.
  EXPECT_EQ(fork_title(O{}, O{"T"}), "Fork: T");
  EXPECT_EQ(fork_title(O{}, O{"Fork: T"}), "Fork: T");
  EXPECT_EQ(fork_title(O{}, O{"fork: T"}), "Fork: fork: T");
  EXPECT_EQ(fork_title(O{}, O{}), std::nullopt);
  // A given title wins after trimming, which removes the trailing multibyte character along with
  // the spaces; a title that is blank after trimming falls back to the parent's.
  EXPECT_EQ(fork_title(O{"  word \xE3\x80\x80"}, O{"T"}), "word");
  EXPECT_EQ(fork_title(O{"   "}, O{"T"}), "Fork: T");
  // An empty given title and no parent title give no title at all.
  EXPECT_EQ(fork_title(O{""}, O{}), std::nullopt);
}

TEST(ForkRoute, CopiesTheConversationUpToTheMessage) {
  SessionStore db;
  // Inserted by hand so the parent has a title, a model and a working_dir for the child to
  // inherit.
  db.store().exec(
      "INSERT INTO sessions (id, user_id, title, model, status, created_at, updated_at, working_dir) "
      "VALUES ('p', 'owner', 'T', 'gpt', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '/w')");
  db.add_message("msg_1", "p", "user", R"([{"type":"text","text":"one"}])", "2026-01-01T00:00:01+00:00");
  db.add_message("msg_5", "p", "assistant", R"([{"type":"text","text":"two"}])", "2026-01-01T00:00:02+00:00");
  // Same instant as the fork message, id sorting after it: carried over too.
  db.add_message("msg_9", "p", "tool", R"([{"type":"text","text":"same instant"}])", "2026-01-01T00:00:02+00:00");
  db.add_message("msg_z", "p", "user", R"([{"type":"text","text":"later"}])", "2026-01-01T00:00:03+00:00");
  web::Router router = db.router();
  auto fork = [&](const std::string& parent, const std::string& body) {
    return run(router.handle(json_request("POST", "/v1/sessions/" + parent + "/fork", body, {SessionStore::owner()})));
  };

  // Forking from msg_5 should copy msg_1, msg_5 and msg_9 (same instant, later id), but not msg_z,
  // which comes later in time.
  auto res = fork("p", R"({"from_message_id":"msg_5"})");
  ASSERT_EQ(res.status, 201) << res.body;
  types::Json view = json_of(res);
  std::string child = view["id"];
  EXPECT_EQ(view["title"], "Fork: T");
  EXPECT_EQ(view["user_id"], "owner");
  EXPECT_EQ(view["model"], "gpt");
  EXPECT_EQ(view["parent_session_id"], "p");
  EXPECT_EQ(view["forked_from_message_id"], "msg_5");
  EXPECT_EQ(view["working_dir"], "/w");
  // Three copies, none of them reusing a parent id, and each id must begin with msg_ followed by a
  // lowercase hex digit.
  EXPECT_EQ(db.store().count("SELECT count(*) FROM messages WHERE session_id = '" + child + "'"), 3);
  EXPECT_EQ(db.store().count("SELECT count(*) FROM messages WHERE session_id = '" + child +
                             "' AND (id IN ('msg_1','msg_5','msg_9') OR id NOT GLOB 'msg_[0-9a-f]*')"),
            0);
  // Sorting by created_at, with content as the tie-break, gives a fixed order to the two rows that
  // share an instant.
  EXPECT_EQ(db.store().text("SELECT group_concat(json_extract(content, '$[0].text'), '|') FROM "
                            "(SELECT content FROM messages WHERE session_id = '" +
                            child + "' ORDER BY created_at, content)"),
            "one|same instant|two");

  // A fork of the fork keeps the prefix once; a given title is trimmed.
  db.add_message("msg_c", child, "user", "[]", "2026-01-01T00:00:04+00:00");
  // msg_c belongs to the child, so the message is looked up in the session being forked, which
  // here is the child itself.
  EXPECT_EQ(json_of(fork(child, R"({"from_message_id":"msg_c"})"))["title"], "Fork: T");
  EXPECT_EQ(json_of(fork("p", R"({"from_message_id":"msg_1","title":"  Mine "})"))["title"], "Mine");
}

TEST(ForkRoute, Refusals) {
  SessionStore db;
  db.add_session("p", "owner", "'T'");
  db.add_session("other");
  db.add_session("old", "owner", "'Old'", "archived");
  // untitled has no title, so its fork with a null given title stays untitled.
  db.add_session("untitled");
  db.add_message("msg_p", "p", "user", "[]", "2026-01-01T00:00:01+00:00");
  db.add_message("msg_o", "other", "user", "[]", "2026-01-01T00:00:01+00:00");
  db.add_message("msg_old", "old", "user", "[]", "2026-01-01T00:00:01+00:00");
  db.add_message("msg_u", "untitled", "user", "[]", "2026-01-01T00:00:01+00:00");
  web::Router router = db.router();
  struct Case {
    const char* name;
    std::string parent;
    std::string body;
    uint16_t status;
    std::string answer;  // prefix
  };
  // Each answer is compared as a prefix of the body; the 422 for a missing field is plain text
  // from the body decoder, not the JSON error shape.
  const Case cases[] = {
      {"message of another session", "p", R"({"from_message_id":"msg_o"})", 404,
       R"({"code":"not_found","message":"not found"})"},
      {"unknown parent", "nope", R"({"from_message_id":"msg_p"})", 404, R"({"code":"not_found")"},
      {"blank message id", "p", R"({"from_message_id":"  "})", 400,
       R"({"code":"bad_request","message":"bad request: from_message_id must be non-empty"})"},
      {"missing message id", "p", R"({"title":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `from_message_id`"},
      {"archived parent", "old", R"({"from_message_id":"msg_old"})", 409,
       R"({"code":"conflict","message":"conflict: archived"})"},
      {"untitled parent", "untitled", R"({"from_message_id":"msg_u","title":null})", 201, R"({"id":"sess_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res =
        run(router.handle(json_request("POST", "/v1/sessions/" + c.parent + "/fork", c.body, {SessionStore::owner()})));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.substr(0, c.answer.size()), c.answer);
    // Only the untitled parent is forked successfully, and a null given title together with no
    // parent title leaves the child's title null.
    if (c.status == 201) {
      EXPECT_TRUE(json_of(res)["title"].is_null());
    }
  }
  // Four seeded sessions plus the one fork; every refusal, including the one against an archived
  // parent, adds no row.
  EXPECT_EQ(db.store().count("SELECT count(*) FROM sessions"), 5);  // only the untitled fork was added

  // Clearing the forker on the fixture's state and then building a new router makes the route
  // answer 503 with a fixed body.
  db.state().session_forker.reset();
  web::Router unwired = db.router();
  auto res = run(unwired.handle(
      json_request("POST", "/v1/sessions/p/fork", R"({"from_message_id":"msg_p"})", {SessionStore::owner()})));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, R"({"code":"service_unavailable","message":"service unavailable: fork not wired"})");
}

TEST(ForkRoute, StoreFailuresAreInternalErrors) {
  // A store whose fork fails with Unsupported: logged, answered 500 without its text.
  auto sessions = std::make_shared<testing_api::MemorySessions>();
  // The parent is stored so the request is not refused as an unknown parent and reaches the
  // failing fork.
  storage::SessionRecord parent;
  parent.id = "p";
  parent.user_id = "owner";
  parent.title = "T";
  sessions->put(parent);
  api::AppState st = testing_api::test_state(sessions);
  st.session_forker = std::make_shared<sessions_bridge::RepositorySessionForker>(sessions);
  testing_web::LogCapture logs("error");
  web::Router router = api::build_api_router(st);
  auto res = run(router.handle(json_request("POST", "/v1/sessions/p/fork", R"({"from_message_id":"m"})")));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"code":"internal_error","message":"internal error"})");
  EXPECT_EQ(logs.count("ERROR kestrune_api::routes::sessions: session fork repository error"), 1u);
  EXPECT_EQ(logs.count("fork in memory"), 2u);  // the route's event and the internal error's
}

namespace {

// Opens a new transcript source over the fixture's pool on each call, so each load sees rows added
// since the last one.
sessions_bridge::SessionTranscript load(const SessionStore& db, const std::string& id) {
  sessions_bridge::SqliteSessionTranscriptSource source(db.store().pool());
  return run(source.load_transcript(id));
}

}  // namespace

TEST(TranscriptSource, ReadsTheConversationAndTheRecordedToolCalls) {
  SessionStore db;
  db.add_session("s1");
  db.add_message("m1", "s1", "system", R"([{"type":"text","text":"S"}])", "2026-01-01T00:00:01Z");
  db.add_message("m2", "s1", "user", R"([{"type":"text","text":"U"}])", "2026-01-01T00:00:02Z");
  db.add_message("m3", "s1", "assistant",
                 R"([{"type":"text","text":"A"},{"type":"tool_call","tool_call_id":"c","name":"t","arguments":{}}])",
                 "2026-01-01T00:00:03Z");
  db.add_message("m4", "s1", "tool", R"([{"type":"tool_result","tool_call_id":"c","output":"r","is_error":false}])",
                 "2026-01-01T00:00:04Z");
  db.add_message("m5", "s1", "assistant", R"([{"type":"tool_call","tool_call_id":"d","name":"t","arguments":{}}])",
                 "2026-01-01T00:00:05Z");
  db.add_message("m6", "s1", "assistant", R"([{"type":"text","text":"B"}])", "2026-01-01T00:00:06Z");
  // Writes a tool.invoke audit row with zeroed hmac columns; the rows below differ only in ts and
  // details.
  auto audit = [&](const std::string& ts, const std::string& details) {
    db.store().exec(
        "INSERT INTO audit_log (ts, actor, action, resource, details, prev_hmac, hmac) "
        "VALUES ('" +
        ts + "', 'agent', 'tool.invoke', 'tool:x', '" + details + "', zeroblob(32), zeroblob(32))");
  };
  // Inserted out of order: the .000000001 row must still come first, so tool calls follow ts down
  // to its fraction.
  audit("2026-01-01T00:00:03.000000002+00:00", R"({"session_id":"s1","tool_name":"second","arguments":{"a": 1}})");
  audit("2026-01-01T00:00:03.000000001+00:00", R"({"session_id":"s1","tool_name":"first"})");
  // A non-string tool_name, another session's row and a row with no tool_name yield no tool call.
  audit("2026-01-01T00:00:04+00:00", R"({"session_id":"s1","tool_name":7})");
  audit("2026-01-01T00:00:05+00:00", R"({"session_id":"other","tool_name":"elsewhere"})");
  audit("2026-01-01T00:00:06+00:00", R"({"session_id":"s1","arguments":{}})");

  auto t = load(db, "s1");
  EXPECT_EQ(t.session_id, "s1");
  // Only the system, user and tool messages are kept: the assistant messages are not in the list,
  // and the tool result, which has no text part, becomes an empty Tool message without a
  // tool_call_id.
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0], types::Message::system("S"));
  EXPECT_EQ(t.messages[1], types::Message::user("U"));
  EXPECT_EQ(t.messages[2].role, types::Role::Tool);
  EXPECT_EQ(t.messages[2].content, "");
  EXPECT_FALSE(t.messages[2].tool_call_id);
  // final_text is the last assistant text, B, not A from the earlier message that also held a tool
  // call.
  EXPECT_EQ(t.final_text, "B");
  using Call = sessions_bridge::TranscriptToolCall;
  // Tool calls come from the audit rows, not from the messages' tool_call parts: missing arguments
  // become {}, and arguments are re-serialized compactly, so {"a": 1} becomes {"a":1}.
  EXPECT_EQ(t.tool_calls, (std::vector<Call>{{"first", "{}"}, {"second", R"({"a":1})"}}));
}

TEST(TranscriptSource, TextJoiningAndRoles) {
  SessionStore db;
  db.add_session("s1");
  db.add_session("quiet");
  db.add_message("m1", "s1", "user", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
                 "2026-01-01T00:00:01Z");
  db.add_message("m2", "s1", "user", R"([{"type":"text","text":""},{"type":"text","text":"b"}])",
                 "2026-01-01T00:00:02Z");
  db.add_message("m3", "s1", "user", R"([{"type":"text","text":"a"},{"type":"text","text":""}])",
                 "2026-01-01T00:00:03Z");
  db.add_message("m4", "s1", "moderator", R"([{"type":"text","text":"m"}])", "2026-01-01T00:00:04Z");
  db.add_message("m5", "s1", "assistant", R"([{"type":"text","text":""}])", "2026-01-01T00:00:05Z");
  auto t = load(db, "s1");
  ASSERT_EQ(t.messages.size(), 4u);
  // Text parts are joined with a newline: a and b give "a\nb"; a leading empty part leaves just
  // "b", while a trailing empty part still adds the newline, giving "a\n".
  EXPECT_EQ(t.messages[0].content, "a\nb");
  EXPECT_EQ(t.messages[1].content, "b");
  EXPECT_EQ(t.messages[2].content, "a\n");
  // An unknown role such as moderator is read as a user message.
  EXPECT_EQ(t.messages[3], types::Message::user("m"));
  // The assistant's only text is empty, so there is no final_text, and that assistant message is
  // not in the list either.
  EXPECT_FALSE(t.final_text);

  // A session with no messages loads as an empty transcript rather than failing.
  auto quiet = load(db, "quiet");
  EXPECT_TRUE(quiet.messages.empty());
  EXPECT_TRUE(quiet.tool_calls.empty());
  EXPECT_FALSE(quiet.final_text);

  // An unknown session id throws with kind SessionNotFound rather than returning an empty
  // transcript.
  try {
    load(db, "nope");
    ADD_FAILURE() << "loaded an unknown session";
  } catch (const sessions_bridge::TranscriptError& e) {
    EXPECT_EQ(e.kind(), sessions_bridge::TranscriptError::Kind::SessionNotFound);
  }
  // One undecodable content row makes the whole load fail with kind Database rather than skipping
  // that row.
  db.add_message("bad", "s1", "user", "[{]", "2026-01-01T00:00:09Z");
  try {
    load(db, "s1");
    ADD_FAILURE() << "loaded an undecodable row";
  } catch (const sessions_bridge::TranscriptError& e) {
    EXPECT_EQ(e.kind(), sessions_bridge::TranscriptError::Kind::Database);
  }
}
