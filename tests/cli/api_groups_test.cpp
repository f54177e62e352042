// `kestrune hotl`, `skills` and `tasks` run as a program against a loopback
// fixture server: the requests they send and what they print.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run_binary.h"
#include "http/fixture_server.h"

namespace kestrune::cli {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing::RunOptions;
using testing::run_kestrune;

// owner() supplies the credentials; every request made with it must carry the same Basic
// authorization header.
RunOptions owner() {
  RunOptions o;
  o.env = {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}};
  return o;
}

// A loopback URL on a port from unused_port, so a request there fails to connect.
std::string unreachable_base() { return "http://127.0.0.1:" + std::to_string(fixture::unused_port()); }

// The value of `key` in a request target's query, read the way the API
// server reads queries (pairs split at "&" and "=", "+" a blank, then
// percent-decoded); nullopt when the key is not there.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  // Without a "?" there is no query at all, and nullopt is returned.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // A "%" counts only when two hex digits follow it; otherwise it is kept as it is. For
      // example, "50%2520off" decodes to "50%20off".
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        // Outside escapes "+" becomes a blank, so a literal "+" must reach the server as %2B to
        // round-trip.
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::string_view rest = target.substr(q + 1);
  while (true) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    auto eq = pair.find('=');
    // Keys are compared after decoding, and the first matching pair wins. A key with no "=" yields
    // "".
    if (decode(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // The pair filled the rest, so it was the last one and the key is absent.
    if (pair.size() == rest.size()) return std::nullopt;
    // Skips the pair and the "&" after it.
    rest.remove_prefix(pair.size() + 1);
  }
}

TEST(HotlCommand, RequestsCarryNullsInKeyOrderAndTheOwnerCredentials) {
  FixtureServer server;
  // The first four runs receive this policy; the delete receives the 204.
  const std::string policy = R"({"id":"p1","scope":"s","window_seconds":60,"max_count":null,"max_usd":1.5})";
  for (int i = 0; i < 4; ++i) server.enqueue(ScriptedResponse::text(200, policy));
  server.enqueue(ScriptedResponse::text(204, ""));
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body, out;
  };
  // Two-space indentation and a final newline; nulls are printed, not dropped.
  const std::string pretty =
      "{\n  \"id\": \"p1\",\n  \"scope\": \"s\",\n  \"window_seconds\": 60,\n  \"max_count\": null,\n"
      "  \"max_usd\": 1.5\n}\n";
  // create sends max_count and escalate_to as null. An update with only an id sends all four
  // fields as null in a fixed order. An update's --max-usd nan is also sent as null.
  const std::vector<Case> cases = {
      {{"policy", "create", "--scope", "s", "--window-secs", "60", "--max-usd", "1.5"}, "POST", "/v1/hotl/policies",
       R"({"scope":"s","window_seconds":60,"max_count":null,"max_usd":1.5,"escalate_to":null})", pretty},
      {{"policy", "update", "--id", "p1"}, "PATCH", "/v1/hotl/policies/p1",
       R"({"max_count":null,"max_usd":null,"escalate_to":null,"window_seconds":null})", pretty},
      {{"policy", "update", "--id", "p1", "--max-usd", "nan", "--window-secs", "9"}, "PATCH", "/v1/hotl/policies/p1",
       R"({"max_count":null,"max_usd":null,"escalate_to":null,"window_seconds":9})", pretty},
      // No table form for one policy: the default output prints JSON.
      {{"policy", "get", "--id", "p1"}, "GET", "/v1/hotl/policies/p1", "", pretty},
      {{"policy", "delete", "--id", "p1"}, "DELETE", "/v1/hotl/policies/p1", "", "deleted p1\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args{"hotl", "--api-base", server.url()};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    auto r = run_kestrune(args, owner());
    EXPECT_EQ(r.status, 0) << cases[i].args[1] << r.err;
    EXPECT_EQ(r.out, cases[i].out) << cases[i].args[1];
    // Responses and requests pair by order, so request i belongs to case i.
    auto request = server.wait_request(i);
    EXPECT_EQ(request.method, cases[i].method);
    EXPECT_EQ(request.target, cases[i].target);
    EXPECT_EQ(request.body, cases[i].body) << cases[i].args[1];
    // The credentials from owner() are sent on every method.
    EXPECT_EQ(request.header("authorization"), "Basic dTpw");
  }
}

TEST(HotlCommand, ListsChecksAndFailures) {
  FixtureServer server;
  const std::string policies = R"([{"id":"p1","scope":"s","window_seconds":60,"max_count":3}])";
  // Nine responses, taken in order by the runs below: table, json, pending, the two checks, then
  // four failures. The create without limits and the unreachable run take none.
  server.enqueue(ScriptedResponse::text(200, policies));
  server.enqueue(ScriptedResponse::text(200, policies));
  server.enqueue(ScriptedResponse::text(200, "[]"));
  server.enqueue(ScriptedResponse::text(200, R"({"verdict":"allow","reason":null,"extra":1})"));
  server.enqueue(ScriptedResponse::text(200, R"({"verdict":"escalate","reason":"over budget"})"));
  server.enqueue(ScriptedResponse::text(200, R"({"reason":"r"})"));
  server.enqueue(ScriptedResponse::text(503, R"({"message":"own text"})"));
  server.enqueue(ScriptedResponse::text(404, "nope"));
  server.enqueue(ScriptedResponse::text(200, R"({"not":"a list"})"));

  // A base ending in "/" is kept: the path starts with "//".
  auto table = run_kestrune({"hotl", "--api-base", server.url("/"), "policy", "list", "--scope", ""});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("p1"), std::string::npos) << table.out;
  // The table starts with its header row.
  EXPECT_EQ(table.out.rfind("ID ", 0), 0u) << table.out;
  EXPECT_EQ(server.wait_request(0).target, "//v1/hotl/policies?scope=");

  // Any output but "table" prints the array as JSON.
  auto json = run_kestrune({"hotl", "--api-base", server.url(), "--output", "TABLE", "policy", "list"});
  EXPECT_EQ(json.out.rfind("[\n  {\n    \"id\": \"p1\"", 0), 0u) << json.out;
  EXPECT_EQ(server.wait_request(1).target, "/v1/hotl/policies");

  auto pending = run_kestrune({"hotl", "--api-base", server.url(), "pending"});
  EXPECT_EQ(pending.out, "no pending decisions\n");

  // "inf" is sent as null, like nan above. The response's extra field is ignored, and a null
  // reason prints no line.
  auto allow = run_kestrune({"hotl", "--api-base", server.url(), "check", "--scope", "s", "--amount", "inf"});
  EXPECT_EQ(allow.out, "verdict: allow\n");
  EXPECT_EQ(server.wait_request(3).body, R"({"scope":"s","amount":null})");
  auto escalate = run_kestrune({"hotl", "--api-base", server.url(), "check", "--scope", "s", "--amount", "2.5"});
  EXPECT_EQ(escalate.out, "verdict: escalate\nreason: over budget\n");
  EXPECT_EQ(server.wait_request(4).body, R"({"scope":"s","amount":2.5})");

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  // A 503 gets a fixed explanation in place of the body's own message. A 404 prints the status and
  // the body verbatim. Decode failures put the decoder's message under "Caused by:".
  const std::vector<Failure> failures = {
      {{"check", "--scope", "s", "--amount", "1"},
       "Error: decode check body\n\nCaused by:\n    missing field `verdict` at line 1 column 14\n"},
      {{"pending"},
       "Error: Endpoint returned 503 \u2014 the HOTL governance subsystem is not enabled on this server. Check that "
       "`kestrune serve` is running and HOTL is configured.\n"},
      {{"policy", "get", "--id", "x"}, "Error: API returned 404 Not Found: nope\n"},
      {{"pending"},
       "Error: decode pending list body\n\nCaused by:\n    invalid type: map, expected a sequence\n"},
      {{"policy", "create", "--scope", "s", "--window-secs", "1"},
       "Error: at least one of --max-count or --max-usd must be supplied\n"},
      {{"pending"}, ""},  // unreachable: checked by prefix below
  };
  for (size_t i = 0; i < failures.size(); ++i) {
    bool last = i + 1 == failures.size();
    // Only the last failure goes to the unreachable base. Its cause text comes from the connection
    // error, so only its prefix is compared.
    std::vector<std::string> args{"hotl", "--api-base", last ? unreachable_base() : server.url()};
    args.insert(args.end(), failures[i].args.begin(), failures[i].args.end());
    // Run without owner(): none of these outcomes depends on credentials.
    auto r = run_kestrune(args);
    EXPECT_EQ(r.status, 1) << i;
    EXPECT_EQ(r.out, "") << i;
    if (last) {
      EXPECT_EQ(r.err.rfind("Error: GET /v1/hotl/pending\n\nCaused by:\n", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, failures[i].err) << i;
    }
  }
  // The create without a limit sent nothing.
  EXPECT_EQ(server.requests().size(), 9u);
}

TEST(ApiGroupQueries, ValuesReachTheServerExactlyAsTyped) {
  FixtureServer server;
  // Every request gets 200 "[]", so any number of runs work without a queue.
  server.set_responder([](const fixture::RecordedRequest&) { return ScriptedResponse::text(200, "[]"); });
  // Texts that would be refused, split, cut or changed on their way if sent
  // as they are: a blank, the query's own separators, a form's blank, an
  // escape, a fragment, bytes beyond ASCII.
  const std::vector<std::string> values = {"a b", "a&b=c", "1+1", "100%", "50%20off", "#tag", "caf\u00e9 \u65e5\u672c",
                                           ""};
  for (const auto& value : values) {
    auto r = run_kestrune({"hotl", "--api-base", server.url(), "policy", "list", "--scope", value});
    EXPECT_EQ(r.status, 0) << value << ": " << r.err;
    if (r.status != 0) continue;
    // The command has its answer: its request is the last one recorded.
    auto target = server.requests().back().target;
    EXPECT_EQ(target.find(' '), std::string::npos) << target;
    EXPECT_EQ(target.rfind("/v1/hotl/policies?scope=", 0), 0u) << target;
    // Decoding the target must give back the typed text exactly, which needs "+", "%", "&", "="
    // and "#" all sent escaped.
    EXPECT_EQ(query_value(target, "scope"), value) << target;
  }

  // Every group builds its queries the same way; other pairs stay as they were.
  struct GroupCase {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // outcomes also sends limit=100 beside the typed pairs. query_value finds each pair by key, so
  // their order is not checked.
  const std::vector<GroupCase> groups = {
      {{"skills", "list", "--category", "a b"}, "/v1/skills/catalog", {{"category", "a b"}}},
      {{"skills", "proposals", "list", "--status", "x&y"}, "/v1/skills/proposals", {{"status", "x&y"}}},
      {{"outcomes", "list", "--range", "7 d", "--kind", "a=b+c"},
       "/v1/outcomes",
       {{"range", "7 d"}, {"limit", "100"}, {"kind", "a=b+c"}}},
      {{"watch", "list", "--session-id", "s #1"}, "/v1/watchers", {{"session_id", "s #1"}}},
      {{"tasks", "list", "--board", "b\u00f6rd", "--column", "in progress"},
       "/v1/tasks",
       {{"board", "b\u00f6rd"}, {"column", "in progress"}}},
  };
  for (const auto& g : groups) {
    std::vector<std::string> args = g.args;
    // --api-base goes right after the group name, as the groups take it.
    args.insert(args.begin() + 1, {"--api-base", server.url()});
    auto r = run_kestrune(args);
    EXPECT_EQ(r.status, 0) << g.path << ": " << r.err;
    if (r.status != 0) continue;
    auto target = server.requests().back().target;
    EXPECT_EQ(target.rfind(g.path + "?", 0), 0u) << target;
    for (const auto& [key, value] : g.pairs) EXPECT_EQ(query_value(target, key), value) << target;
  }
}

TEST(SkillsCommand, BodiesOutputsAndRefusals) {
  FixtureServer server;
  // Eight responses, taken in order by the eight runs that send requests. The two refusals at the
  // end take none.
  server.enqueue(ScriptedResponse::text(
      200, R"({"version":"1","packs":[{"slug":"sql-audit","name":"SQL audit","version":"1.0","category":"data",)"
           R"("description":"Checks"}]})"));
  server.enqueue(ScriptedResponse::text(200, "[]"));
  server.enqueue(ScriptedResponse::text(201, R"({"id":"i1"})"));
  server.enqueue(ScriptedResponse::text(201, R"({"id":"i2"})"));
  server.enqueue(ScriptedResponse::text(200, "ignored"));
  server.enqueue(ScriptedResponse::text(200, R"({"status":"approved"})"));
  server.enqueue(ScriptedResponse::text(200, R"({"status":"rejected"})"));
  server.enqueue(ScriptedResponse::text(200, R"([{"id":"sp1","manifest":{"name":"n","version":"2"}}])"));

  auto base = std::vector<std::string>{"skills", "--api-base", server.url()};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> all = base;
    all.insert(all.end(), args.begin(), args.end());
    return run_kestrune(all, owner());
  };
  auto catalog = run({"list", "--category", "data"});
  EXPECT_EQ(catalog.status, 0) << catalog.err;
  EXPECT_EQ(catalog.out.rfind("SLUG ", 0), 0u) << catalog.out;
  EXPECT_NE(catalog.out.find("sql-audit"), std::string::npos) << catalog.out;
  EXPECT_EQ(server.wait_request(0).target, "/v1/skills/catalog?category=data");

  // With --installed the category is dropped: the target has no query. JSON output of an empty
  // array is "[]".
  auto installed = run({"--output", "json", "list", "--installed", "--category", "x"});
  EXPECT_EQ(installed.out, "[]\n");
  EXPECT_EQ(server.wait_request(1).target, "/v1/skills/installed");

  auto install = run({"install", "--pack", "sql-audit"});
  EXPECT_EQ(install.out, "{\n  \"id\": \"i1\"\n}\n");
  // Without --config the body carries "config":null.
  EXPECT_EQ(server.wait_request(2).body, R"({"pack_slug":"sql-audit","config":null})");
  auto with_config = run({"--output", "yaml", "install", "--pack", "p", "--config", "[1,{\"a\":true}]"});
  EXPECT_EQ(with_config.out, "\"id\": \"i2\"\n");
  // --config is parsed as JSON and embedded as a value, not as a string.
  EXPECT_EQ(server.wait_request(3).body, R"({"pack_slug":"p","config":[1,{"a":true}]})");

  auto uninstall = run({"--output", "yaml", "uninstall", "--id", "i1"});
  // The body "ignored" is not printed; uninstall prints its own result.
  EXPECT_EQ(uninstall.out, "{\"ok\":true}\n");
  EXPECT_EQ(server.wait_request(4).method, "DELETE");
  EXPECT_EQ(server.wait_request(4).target, "/v1/skills/install/i1");

  run({"proposals", "approve", "--id", "sp1", "--decided-by", "me"});
  EXPECT_EQ(server.wait_request(5).target, "/v1/skills/proposals/sp1/approve");
  EXPECT_EQ(server.wait_request(5).body, R"({"decided_by":"me"})");
  run({"proposals", "reject", "--id", "sp1", "--decided-by", "me", "--reason", "no"});
  EXPECT_EQ(server.wait_request(6).body, R"({"decided_by":"me","reason":"no"})");
  auto proposals = run({"proposals", "list", "--status", "pending"});
  EXPECT_NE(proposals.out.find("sp1"), std::string::npos) << proposals.out;
  EXPECT_EQ(server.wait_request(7).target, "/v1/skills/proposals?status=pending");

  // Invalid --config JSON is refused before any request.
  auto bad_config = run({"install", "--pack", "p", "--config", "{"});
  EXPECT_EQ(bad_config.status, 1);
  EXPECT_EQ(bad_config.err.rfind("Error: --config is not valid JSON\n\nCaused by:\n", 0), 0u) << bad_config.err;
  auto from_file = run({"install-from-file", "--file", "/nonexistent"});
  EXPECT_EQ(from_file.err,
            "Error: install-from-file is planned for v1.3 (pack hot-reload loader not yet available). Use `kestrune "
            "skills install --pack <SLUG>` to install a catalog pack.\n");
  // Eight requests, one per queued response, so neither refusal reached the server.
  EXPECT_EQ(server.requests().size(), 8u) << "the refusals sent nothing";
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Basic dTpw") << r.target;
}

TEST(TasksCommand, PrintsEveryResultAndExitsZero) {
  FixtureServer server;
  // Ten responses for the ten cases in order; the unreachable run afterwards takes none.
  server.enqueue(ScriptedResponse::text(200, R"({"id":"t1"})"));
  server.enqueue(ScriptedResponse::text(200, "[]"));
  server.enqueue(ScriptedResponse::text(200, "{}"));
  server.enqueue(ScriptedResponse::text(404, R"({"message":"card missing"})"));
  server.enqueue(ScriptedResponse::text(422, R"({"detail":"no such column"})"));
  server.enqueue(ScriptedResponse::text(422, R"({"detail":5})"));
  server.enqueue(ScriptedResponse::text(401, ""));
  server.enqueue(ScriptedResponse::text(200, "not json"));
  server.enqueue(ScriptedResponse::text(200, "{}"));
  server.enqueue(ScriptedResponse::text(200, "{}"));
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body, out;
  };
  const std::string notice = "Tasks subsystem not yet wired (ships in v1.4). See ADR-0019.\n";
  // Defaults fill in board "default", column "triage" and n=1. An empty dispatch reply prints a
  // sentence. A 404 prints the fixed notice. A 422 prints its string detail, or "validation error"
  // when detail is not a string. A claim without --agent sends "{}".
  const std::vector<Case> cases = {
      {{"create", "--title", "T"}, "POST", "/v1/tasks", R"({"title":"T","board":"default","column":"triage"})",
       "{\n  \"id\": \"t1\"\n}\n"},
      {{"dispatch"}, "POST", "/v1/tasks/dispatch?board=default&n=1", "{}", "no ready cards on board 'default'\n"},
      {{"dispatch", "--board", "b", "--n", "3"}, "POST", "/v1/tasks/dispatch?board=b&n=3", "{}", "{}\n"},
      {{"show", "c1"}, "GET", "/v1/tasks/c1", "", notice},
      {{"move", "c1", "--to", "done"}, "POST", "/v1/tasks/c1/move", R"({"column":"done"})",
       "validation error: no such column\n"},
      {{"claim", "c1"}, "POST", "/v1/tasks/c1/claim", "{}", "validation error: validation error\n"},
      {{"complete", "c1", "--outcome", "ok"}, "POST", "/v1/tasks/c1/complete", R"({"outcome":"ok"})",
       "server returned HTTP 401 Unauthorized\n"},
      {{"block", "c1", "--reason", "r"}, "POST", "/v1/tasks/c1/block", R"({"reason":"r"})", "decode response body\n"},
      {{"list", "--column", "doing"}, "GET", "/v1/tasks?board=default&column=doing", "", "{}\n"},
      {{"claim", "c1", "--agent", "a"}, "POST", "/v1/tasks/c1/claim", R"({"agent":"a"})", "{}\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Every trailing "/" of the base goes.
    std::vector<std::string> args{"tasks", "--api-base", server.url("//")};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    auto r = run_kestrune(args, owner());
    // Every case exits 0 with nothing on stderr, failed ones included: the result goes to stdout.
    EXPECT_EQ(r.status, 0) << cases[i].args[0];
    EXPECT_EQ(r.out, cases[i].out) << cases[i].args[0];
    EXPECT_EQ(r.err, "");
    auto request = server.wait_request(i);
    EXPECT_EQ(request.method, cases[i].method);
    EXPECT_EQ(request.target, cases[i].target);
    EXPECT_EQ(request.body, cases[i].body) << cases[i].args[0];
    EXPECT_EQ(request.header("authorization"), "Basic dTpw");
  }
  auto down = run_kestrune({"tasks", "--api-base", unreachable_base(), "list"});
  EXPECT_EQ(down.status, 0);
  // Even a failed connection exits 0, printing only the method and path.
  EXPECT_EQ(down.out, "GET /v1/tasks\n");
}

}  // namespace
}  // namespace kestrune::cli
