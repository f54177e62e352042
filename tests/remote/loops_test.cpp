// The loop client: reading loop answers, the listing, prefix resolution,
// and `kestrune loop` run as a program against a loopback fixture server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run_binary.h"
#include "http/coro.h"
#include "http/fixture_server.h"
#include "remote/client.h"
#include "remote/failure_chain.h"
#include "remote/loops.h"
#include "term/env_fixture.h"
#include "types/error.h"

namespace kestrune::remote {
namespace {

using fixture::FixtureServer;
using fixture::run_coro;
using fixture::ScriptedResponse;
using testing::failure_chain;
using testing::run_kestrune;

// An active loop that also carries members the reader accepts without complaint (`created_by`, a
// null `min_interval_secs`, `expires_at`). It leaves out `last_error`, `pacing_kind`,
// `max_total_tokens` and `consecutive_failures`, so their defaults show.
const std::string kLoopA =
    R"({"id":"ab12","session_id":"s","prompt":"p","interval_secs":60,"max_ticks":5,"ttl_secs":600,)"
    R"("status":"active","next_tick_at":"2026-12-13T16:05:00Z","ticks_run":1,"created_by":"me",)"
    R"("min_interval_secs":null,"expires_at":"x"})";
// A cancelled loop with fewer members; `loop_with` and the listings build on it.
const std::string kLoopB =
    R"({"id":"ab34","session_id":"s","prompt":"p","interval_secs":60,"max_ticks":5,"ttl_secs":600,)"
    R"("status":"cancelled","next_tick_at":"t","ticks_run":0})";

LoopResponse read_loop(const std::string& text) {
  types::JsonCursor c(text);
  // Reads one LoopResponse from the cursor, then calls `finish` on it before returning; any
  // failure throws.
  LoopResponse loop = deserialize_loop_response(c);
  c.finish();
  return loop;
}

// kLoopB with `member` set to `json` (replaced or added).
std::string loop_with(const std::string& member, const std::string& json) {
  // Parses kLoopB, drops `member` (nothing happens if it is absent), writes compact text, cuts the
  // closing brace and appends the member. For example, ("last_error", "null") ends the text with
  // ,"last_error":null}. Because `json` is appended raw, it may carry several members.
  types::Json loop = types::parse_json(kLoopB);
  loop.erase(member);
  std::string text = types::to_json_text(loop);
  text.pop_back();
  return text + ",\"" + member + "\":" + json + "}";
}

TEST(LoopResponseReading, DefaultsNullsAndRanges) {
  LoopResponse a = read_loop(kLoopA);
  EXPECT_EQ(a.id, "ab12");
  // A missing `pacing_kind` reads as "fixed"; missing `max_total_tokens`, `consecutive_failures`
  // and `last_error` read as zero or empty.
  EXPECT_EQ(a.pacing_kind, "fixed");
  EXPECT_EQ(a.max_total_tokens, 0);
  EXPECT_EQ(a.consecutive_failures, 0u);
  EXPECT_FALSE(a.last_error);
  EXPECT_EQ(a.next_tick_at, "2026-12-13T16:05:00Z");

  // One raw value brings four members. `max_total_tokens` is signed, so -7 is kept, and
  // `consecutive_failures` holds the u32 maximum.
  LoopResponse full = read_loop(loop_with("last_error", R"("boom","pacing_kind":"dynamic","max_total_tokens":-7,)"
                                                        R"("consecutive_failures":4294967295)"));
  EXPECT_EQ(full.interval_secs, 60u);
  EXPECT_EQ(full.last_error, "boom");
  EXPECT_EQ(full.pacing_kind, "dynamic");
  EXPECT_EQ(full.max_total_tokens, -7);
  EXPECT_EQ(full.consecutive_failures, 4294967295u);
  // A null `last_error` reads as absent. A null `max_total_tokens` or `pacing_kind` is rejected
  // below.
  EXPECT_FALSE(read_loop(loop_with("last_error", "null")).last_error);

  // Out-of-range values: 4294967296 is one past the u32 maximum. The duplicate case cuts kLoopB's
  // closing brace and appends a second id.
  struct Bad {
    std::string text;
    std::string message;
  } bad[] = {
      {loop_with("max_total_tokens", "null"), "invalid type: null, expected i64"},
      {loop_with("pacing_kind", "null"), "invalid type: null, expected a string"},
      {loop_with("interval_secs", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {loop_with("ttl_secs", "-1"), "invalid value: integer `-1`, expected u32"},
      {loop_with("ticks_run", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {loop_with("max_ticks", "\"5\""), "invalid type: string \"5\", expected u32"},
      {kLoopB.substr(0, kLoopB.size() - 1) + R"(,"id":"again"})", "duplicate field `id`"},
      {R"({"id":"x"})", "missing field `session_id`"},
      {"[]", "invalid type: sequence, expected struct LoopResponse"},
  };
  for (const auto& c : bad) {
    auto chain = failure_chain([&] { read_loop(c.text); });
    // Only the start of the outermost message is checked.
    EXPECT_TRUE(chain.front().starts_with(c.message)) << c.text << " → " << chain.front();
  }
}

TEST(LoopClient, ListingAndSingleAnswers) {
  FixtureServer server;
  // Whitespace around the array and a trailing newline are accepted.
  server.enqueue(ScriptedResponse::text(200, " [" + kLoopA + "," + kLoopB + "] \n"));
  // This message must not appear: a 401 fails with the status line alone.
  server.enqueue(ScriptedResponse::text(401, R"({"message":"never shown"})"));
  // Text after the array makes the listing fail with "decode loops body" as the outer entry.
  server.enqueue(ScriptedResponse::text(200, "[" + kLoopA + "] x"));
  // An empty environment gives this client no credentials.
  RemoteClient client = build_remote_client(server.url(), testing::env_of({}));
  auto loops = run_coro(list_remote_loops(client));
  ASSERT_EQ(loops.size(), 2u);
  EXPECT_EQ(loops[1].id, "ab34");
  // The 401 chain has exactly one entry.
  EXPECT_EQ(failure_chain([&] { run_coro(list_remote_loops(client)); }),
            std::vector<std::string>{"remote returned status 401 Unauthorized"});
  EXPECT_EQ(failure_chain([&] { run_coro(list_remote_loops(client)); }).front(), "decode loops body");

  // Single answers: the server's message, its error, or the whole body.
  struct Case {
    ScriptedResponse response;
    std::string first;
  } cases[] = {
      {ScriptedResponse::text(404, R"({"code":"not_found","message":"loop not found"})"),
       "remote returned 404 Not Found: loop not found"},
      {ScriptedResponse::text(422, R"({"error":"x"})"), "remote returned 422 Unprocessable Entity: x"},
      {ScriptedResponse::text(400, R"({"message":7})"), R"(remote returned 400 Bad Request: {"message":7})"},
      {ScriptedResponse::text(500, "plain words", "text/plain"),
       "remote returned 500 Internal Server Error: plain words"},
      {ScriptedResponse::text(200, kLoopA + " {}"), "decode response body"},
  };
  // A non-const reference is needed so each response can be moved into the server queue.
  for (auto& c : cases) {
    server.enqueue(std::move(c.response));
    auto chain = failure_chain([&] {
      // The coroutine lambda is called at once. Its closure is a temporary that lives to the end
      // of the full expression, and `run_coro` finishes the coroutine before that.
      run_coro([&]() -> Task<void> {
        http::Response r = co_await client.send("GET", "/v1/loops/x", std::nullopt);
        (void)co_await decode_remote_response(std::move(r));
      }());
    });
    EXPECT_EQ(chain.front(), c.first);
  }
}

TEST(LoopClient, ResolveByUniquePrefix) {
  FixtureServer server;
  RemoteClient client = build_remote_client(server.url(), testing::env_of({}));
  // Each call puts one listing in the queue for the single request that resolution sends.
  auto resolve = [&](const std::string& listing, const std::string& input) {
    server.enqueue(ScriptedResponse::text(200, listing));
    return run_coro(resolve_loop_id(client, input));
  };
  const std::string two = "[" + kLoopA + "," + kLoopB + "]";
  // The input is trimmed of spaces and tabs before matching; "ab3" matches only ab34.
  EXPECT_EQ(resolve(two, " \tab3 "), "ab34");
  EXPECT_EQ(failure_chain([&] { resolve(two, "ab"); }).front(),
            "'ab' is ambiguous \u2014 matches 2 loops:\n  ab12\n  ab34\nUse a longer prefix.");
  // The ids become "ab" and "abc". An exact id that is also a prefix of another id is still
  // ambiguous.
  std::string ab = kLoopB, abc = kLoopB;
  ab.replace(ab.find("ab34"), 4, "ab");
  abc.replace(abc.find("ab34"), 4, "abc");
  EXPECT_EQ(failure_chain([&] { resolve("[" + ab + "," + abc + "]", "ab"); }).front(),
            "'ab' is ambiguous \u2014 matches 2 loops:\n  ab\n  abc\nUse a longer prefix.");
  // Matching is case-sensitive, so upper-case "AB12" matches nothing.
  EXPECT_EQ(failure_chain([&] { resolve(two, "AB12"); }).front(),
            "no loop matches 'AB12' \u2014 run `kestrune loop list` to see ids");
  EXPECT_EQ(failure_chain([&] { resolve("[]", "x"); }).front(),
            "no loop matches 'x' \u2014 run `kestrune loop list` to see ids");
  // A blank id is rejected before any request is sent, which the unchanged request count confirms.
  size_t before = server.requests().size();
  EXPECT_EQ(failure_chain([&] { run_coro(resolve_loop_id(client, " \t ")); }).front(),
            "loop id must not be empty \u2014 run `kestrune loop list` to see ids");
  EXPECT_EQ(server.requests().size(), before);
  // A failed listing passes through unchanged as a single entry.
  server.enqueue(ScriptedResponse::text(401, "{}"));
  EXPECT_EQ(failure_chain([&] { run_coro(resolve_loop_id(client, "ab")); }),
            std::vector<std::string>{"remote returned status 401 Unauthorized"});
}

TEST(LoopCommand, RequestsAndPrintedLines) {
  FixtureServer server;
  testing::RunOptions owner;
  // Credentials come from the environment; every request below must carry them.
  owner.env = {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}};
  auto loop = [&](std::vector<std::string> args) {
    // Targets below still start with a single slash, although the server URL ends in "//".
    args.insert(args.begin(), {"loop", "--server", server.url("//")});
    return run_kestrune(args, owner);
  };

  server.enqueue(ScriptedResponse::text(201, kLoopA));
  auto created = loop({"create", "--session", "s", "--prompt", "p"});
  EXPECT_EQ(created.status, 0) << created.err;
  // Create prints a field block that starts with id and session and ends with the next tick and a
  // blank line.
  EXPECT_TRUE(created.out.starts_with("id:            ab12\nsession:       s\n")) << created.out;
  EXPECT_TRUE(created.out.ends_with("next tick:     2026-12-13T16:05:00Z\n\n")) << created.out;
  auto sent = server.wait_request(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/loops");
  // Only the given options are sent. When a flag is added, `dynamic_pacing` becomes true, and a
  // `max_total_tokens` of 0 is still sent.
  EXPECT_EQ(sent.body, R"({"session_id":"s","prompt":"p"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  server.enqueue(ScriptedResponse::text(201, kLoopA));
  EXPECT_EQ(loop({"create", "--session", "s", "--prompt", "p", "--interval-secs", "30", "--dynamic-pacing",
                  "--max-interval-secs", "90", "--max-total-tokens", "0"})
                .status,
            0);
  EXPECT_EQ(server.wait_request(1).body,
            R"({"session_id":"s","prompt":"p","interval_secs":30,"dynamic_pacing":true,"max_interval_secs":90,)"
            R"("max_total_tokens":0})");

  server.enqueue(ScriptedResponse::text(422, R"({"code":"invalid","message":"interval_secs must be at least 10"})"));
  auto refused = loop({"create", "--session", "s", "--prompt", "p", "--interval-secs", "1"});
  // A refusal exits with status 1 and shows the same text `decode_remote_response` builds, after
  // "Error: ".
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: remote returned 422 Unprocessable Entity: interval_secs must be at least 10\n");
  EXPECT_EQ(refused.out, "");

  // An empty listing prints a hint instead of an empty table.
  server.enqueue(ScriptedResponse::text(200, "[]"));
  EXPECT_EQ(loop({"list"}).out,
            "no loops \u2014 create one with `kestrune loop create --session <id> --prompt <text>`\n");

  // cancel by a unique prefix: list, then DELETE for the full id.
  const std::string two = "[" + kLoopA + "," + kLoopB + "]";
  server.enqueue(ScriptedResponse::text(200, two));
  // The printed status comes from the DELETE reply, so the reply has to be a cancelled loop.
  std::string cancelled = kLoopB;
  server.enqueue(ScriptedResponse::text(200, cancelled));
  auto cancel = loop({"cancel", "--id", "ab3"});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "loop ab34 cancelled (status: cancelled)\n");
  // Request 4 was the listing; request 5 is the DELETE for the resolved full id.
  EXPECT_EQ(server.wait_request(5).method, "DELETE");
  EXPECT_EQ(server.wait_request(5).target, "/v1/loops/ab34");

  server.enqueue(ScriptedResponse::text(200, two));
  server.enqueue(ScriptedResponse::text(200, kLoopA));
  // Resume lists the loops (request 6), then sends a POST with an empty body (request 7).
  EXPECT_EQ(loop({"resume", "--id", "ab1"}).out, "loop ab12 resumed (status: active)\n");
  EXPECT_EQ(server.wait_request(7).method, "POST");
  EXPECT_EQ(server.wait_request(7).target, "/v1/loops/ab12/resume");
  EXPECT_EQ(server.wait_request(7).body, "");

  // An ambiguous prefix sends nothing after the listing; a blank id nothing at all.
  server.enqueue(ScriptedResponse::text(200, two));
  auto ambiguous = loop({"show", "--id", "ab"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.err,
            "Error: 'ab' is ambiguous \u2014 matches 2 loops:\n  ab12\n  ab34\nUse a longer prefix.\n");
  auto blank = loop({"show", "--id", "  "});
  EXPECT_EQ(blank.err, "Error: loop id must not be empty \u2014 run `kestrune loop list` to see ids\n");
  // Nine requests: three creates, one list, two for cancel, two for resume and one listing for the
  // ambiguous show. The blank id added none.
  EXPECT_EQ(server.requests().size(), 9u);
  // The header value is the same on each request.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Basic dTpw") << r.target;
}

}  // namespace
}  // namespace kestrune::remote
