/*
 * Tests the remote client helpers against a loopback FixtureServer: building a RemoteClient from
 * an address, an environment and a console, health and session calls, the API response check with
 * its per-group hints, structured output, and line reading from a descriptor. Coroutines run to
 * completion through run_coro. failure_chain flattens a thrown error into its messages, outermost
 * first, so tests compare whole cause chains. Environments come from env_of instead of the process
 * environment.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/coro.h"
#include "http/fixture_server.h"
#include "remote/capture_console.h"
#include "remote/client.h"
#include "remote/console_io.h"
#include "remote/failure_chain.h"
#include "term/env_fixture.h"
#include "remote/remote_group.h"
#include "types/error.h"

namespace kestrune::remote {
namespace {

using fixture::FixtureServer;
using fixture::run_coro;
using fixture::ScriptedResponse;
using testing::CaptureConsole;
using testing::env_of;
using testing::failure_chain;

// Environments with both owner credentials, and with none.
const auto kOwner = env_of({{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}});
const auto kNobody = env_of({});

TEST(OwnerAuthorization, BothVariablesMustBeNonEmptyText) {
  // A colon in the username and non-ASCII text in the password are both accepted. The header is
  // marked sensitive.
  auto header = owner_authorization(env_of({{"KESTRUNE_AUTH__USERNAME", "a:b"}, {"KESTRUNE_AUTH__PASSWORD", "p\u00e9"}}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->name, "authorization");
  EXPECT_EQ(header->value, "Basic YTpiOnDDqQ==");
  EXPECT_TRUE(header->sensitive);
  // Each map lacks a variable, leaves one empty, or holds a password that is not valid UTF-8. None
  // yields a header.
  const std::map<std::string, std::string> without[] = {
      {},
      {{"KESTRUNE_AUTH__USERNAME", "u"}},
      {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", ""}},
      {{"KESTRUNE_AUTH__USERNAME", ""}, {"KESTRUNE_AUTH__PASSWORD", "p"}},
      {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "\xff"}},
  };
  for (const auto& env : without) EXPECT_FALSE(owner_authorization(env_of(env)));
}

TEST(RemoteClient, TrailingSlashesGoAndABasePathStays) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, "ok", "text/plain"));
  CaptureConsole console;
  // The trailing slashes are stripped while "/base" is kept, so the health request goes to
  // /base/healthz.
  RemoteClient client = build_remote_client(server.url("/base///"), kNobody, console);
  EXPECT_EQ(client.base_url, server.url("/base"));
  EXPECT_EQ(run_coro(check_remote_health(client)), "ok");
  EXPECT_EQ(server.wait_request(0).target, "/base/healthz");
}

TEST(RemoteClient, EveryRequestCarriesTheOwnerCredentialsWhenBothAreSet) {
  for (bool owner : {true, false}) {
    FixtureServer server;
    server.enqueue(ScriptedResponse::text(200, "ok", "text/plain"));
    // Five answers, in request order: health, session creation, the chat's event stream, the
    // message list, and the cancel. The chat uses two of them.
    server.enqueue(ScriptedResponse::text(201, R"({"id":"sess_1","user_id":"u","model":"","status":"active"})"));
    server.enqueue(ScriptedResponse::event_stream("event: done\ndata: {\"stop_reason\":\"completed\"}\n\n"));
    server.enqueue(ScriptedResponse::text(200, "[]"));
    server.enqueue(ScriptedResponse::text(200, R"({"cancelled":true})"));
    CaptureConsole console;
    RemoteClient client = build_remote_client(server.url(), owner ? kOwner : kNobody, console);
    run_coro(remote_healthz(client, console));
    run_coro(remote_chat(client, RemoteChat{"u", "", "hi", std::nullopt}, console));
    run_coro(remote_messages(client, "sess_1", console));
    run_coro(remote_cancel(client, "sess_1", console));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& r : requests) {
      if (owner) {
        EXPECT_EQ(r.header("authorization"), "Basic dTpw") << r.target;
      } else {
        EXPECT_EQ(r.header("authorization"), std::nullopt) << r.target;
      }
    }
  }
}

TEST(RemoteClient, WarnsWhenCredentialsTravelInTheClear) {
  struct Case {
    const char* server;
    bool owner;
    bool warned;
  } cases[] = {
      {"http://example.invalid:7600", true, true},  {"HTTP://10.1.2.3", true, true},
      {"http://127.0.0.1:7600", true, false},       {"http://localhost:7600/", true, false},
      {"http://[::1]:7600", true, false},           {"https://example.invalid", true, false},
      {"http://example.invalid:7600", false, false},
  };
  for (const auto& c : cases) {
    CaptureConsole console;
    build_remote_client(c.server, c.owner ? kOwner : kNobody, console);
    EXPECT_EQ(!console.err().empty(), c.warned) << c.server;
    // In none of these cases does standard error contain the encoded credential.
    EXPECT_EQ(console.err().find("dTpw"), std::string::npos);
  }
}

// The 302 is not followed. Only one request is made, the second scripted answer stays unused, and
// the failure is the status alone.
TEST(RemoteClient, CredentialedRequestsFollowNoRedirect) {
  FixtureServer server;
  ScriptedResponse moved = ScriptedResponse::text(302, "");
  moved.headers.push_back({"location", server.url("/elsewhere")});
  server.enqueue(moved);
  server.enqueue(ScriptedResponse::text(200, "ok", "text/plain"));
  CaptureConsole console;
  RemoteClient client = build_remote_client(server.url(), kOwner, console);
  EXPECT_EQ(failure_chain([&] { run_coro(check_remote_health(client)); }),
            std::vector<std::string>{"healthz status 302 Found"});
  EXPECT_EQ(server.requests().size(), 1u);
}

// A 503 fails with its status. A 200 with an empty body returns the empty text.
TEST(Health, StatusAndTransportFailures) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(503, "busy", "text/plain"));
  server.enqueue(ScriptedResponse::text(200, "", "text/plain"));
  CaptureConsole console;
  RemoteClient client = build_remote_client(server.url(), kNobody, console);
  EXPECT_EQ(failure_chain([&] { run_coro(check_remote_health(client)); }),
            std::vector<std::string>{"healthz status 503 Service Unavailable"});
  EXPECT_EQ(run_coro(check_remote_health(client)), "");

  RemoteClient empty = build_remote_client("", kNobody, console);
  // Transport failures have two entries: the request as the outer context, and the transport error
  // beneath it.
  auto chain = failure_chain([&] { run_coro(check_remote_health(empty)); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "GET /healthz");
  RemoteClient refused = build_remote_client("http://127.0.0.1:" + std::to_string(fixture::unused_port()), kNobody,
                                             console);
  chain = failure_chain([&] { run_coro(create_remote_session(refused, "u", "", std::nullopt)); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "POST /v1/sessions");
}

// The request body leaves out a title that is absent. In the answer, unknown fields such as "x"
// are ignored and a null title reads as no title.
TEST(Session, SendsTheExactBodyAndReadsTheAnswerStrictly) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(201, R"({"id":"s1","user_id":"u","model":"m","title":null,"status":"active","x":[1]})"));
  server.enqueue(ScriptedResponse::text(200, R"({"id":"s2","user_id":"u","model":"m","title":"T","status":"active"})"));
  server.enqueue(ScriptedResponse::text(200, R"({"id":"s3","user_id":"u","model":"m"})"));
  server.enqueue(ScriptedResponse::text(409, R"({"message":"taken"})"));
  server.enqueue(ScriptedResponse::text(200, "not json"));
  CaptureConsole console;
  RemoteClient client = build_remote_client(server.url(), kNobody, console);

  EXPECT_EQ(run_coro(create_remote_session(client, "u", "", std::nullopt)),
            (SessionResponse{"s1", "u", "m", std::nullopt, "active"}));
  auto first = server.wait_request(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/v1/sessions");
  EXPECT_EQ(first.body, R"({"user_id":"u","model":""})");
  EXPECT_EQ(first.header("content-type"), "application/json");

  EXPECT_EQ(run_coro(create_remote_session(client, "u", "m", "T")).title, "T");
  EXPECT_EQ(server.wait_request(1).body, R"({"user_id":"u","model":"m","title":"T"})");

  // The third answer has no status field, so decoding fails and names the field in the cause.
  auto missing = failure_chain([&] { run_coro(create_remote_session(client, "u", "", std::nullopt)); });
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0], "decode session body");
  EXPECT_NE(missing[1].find("missing field `status`"), std::string::npos);
  // For the 409, the body's message is not part of the failure; only the status is.
  EXPECT_EQ(failure_chain([&] { run_coro(create_remote_session(client, "u", "", std::nullopt)); }),
            std::vector<std::string>{"remote returned status 409 Conflict"});
  EXPECT_EQ(failure_chain([&] { run_coro(create_remote_session(client, "u", "", std::nullopt)); })[0],
            "decode session body");
}

// A 503 is replaced by the group's hint, ignoring the body. Other error statuses give "API
// returned", the status and reason, then the body with invalid UTF-8 bytes replaced by U+FFFD (EF
// BF BD). 599 has no known reason. 204 passes.
TEST(ResponseCheck, HintsForUnavailableGroupsAndTheBodyOtherwise) {
  struct Case {
    int status;
    std::string body;
    ApiGroup group;
    std::string expected;  // empty: passes
  } cases[] = {
      {503, R"({"message":"own"})", ApiGroup::Hotl, std::string(unavailable_hint(ApiGroup::Hotl))},
      {503, "", ApiGroup::Anomaly,
       "Live `anomaly run` needs an external data source, not available in this single-binary build. Use "
       "`kestrune anomaly test` to back-test a spec against a CSV."},
      {404, "", ApiGroup::Watch, "API returned 404 Not Found: "},
      {422, "bad \xff", ApiGroup::Skills, "API returned 422 Unprocessable Entity: bad \xef\xbf\xbd"},
      {599, "x", ApiGroup::Outcomes, "API returned 599 <unknown status code>: x"},
      {204, "", ApiGroup::Outcomes, ""},
  };
  EXPECT_EQ(unavailable_hint(ApiGroup::Outcomes),
            "Endpoint returned 503 \u2014 the outcome-telemetry subsystem is not enabled on this server. Check that "
            "`kestrune serve` is running and outcome telemetry is configured.");
  FixtureServer server;
  for (const auto& c : cases) server.enqueue(ScriptedResponse::text(c.status, c.body, "text/plain"));
  CaptureConsole console;
  RemoteClient client = build_remote_client(server.url(), kNobody, console);
  for (const auto& c : cases) {
    auto chain = failure_chain([&] {
      auto check = [&]() -> Task<void> {
        std::string method = "GET", path = "/v1/x";
        std::optional<types::Json> no_body;
        http::Response response = co_await client.send(std::move(method), std::move(path), std::move(no_body));
        http::Response passed = co_await check_api_response(std::move(response), c.group);
        EXPECT_EQ(passed.status(), c.status);
      };
      run_coro(check());
    });
    if (c.expected.empty()) {
      // failure_chain gives this single entry when nothing was thrown.
      EXPECT_EQ(chain, std::vector<std::string>{"<no failure>"});
    } else {
      EXPECT_EQ(chain, std::vector<std::string>{c.expected});
    }
  }
}

// Any word other than exactly "yaml", including "YAML", prints JSON indented by two spaces, with
// keys kept in their original order ("b" before "a").
TEST(StructuredOutput, YamlOnlyForTheExactWord) {
  types::Json value = types::parse_json(R"({"b":1,"a":[true,null,"x"]})");
  for (const char* format : {"json", "JSON", "YAML", "xml", "table"}) {
    CaptureConsole console;
    print_structured_output(value, format, console);
    EXPECT_EQ(console.out(), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ]\n}\n") << format;
  }
  CaptureConsole empty;
  print_structured_output(types::Json::object(), "json", empty);
  EXPECT_EQ(empty.out(), "{}\n");
}

TEST(StructuredOutput, YamlReadsBackAsTheSameValue) {
  // The values are chosen so YAML could misread them if printed unquoted: "yes", "123", "", "a:
  // b", "#x", a multi-line string, a huge number and non-ASCII text.
  const char* json = R"({"id":"p1","count":3,"ratio":0.5,"big":1e+300,"on":"yes","num":"123","nil":null,
    "empty":"","list":[],"obj":{},"nested":[{"k":"line1\nline2","t":true}],"uni":"\u7ea2\u96bc \u00e9",
    "neg":-7,"colon":"a: b","hash":"#x"})";
  types::Json value = types::parse_json(json);
  CaptureConsole console;
  print_structured_output(value, "yaml", console);
  std::string yaml = console.out();
  ASSERT_FALSE(yaml.empty());
  EXPECT_EQ(yaml.back(), '\n');
  auto dir = std::filesystem::temp_directory_path();
  // The process id in the file names keeps concurrent runs apart.
  auto yaml_path = dir / ("remote-yaml-" + std::to_string(::getpid()) + ".yaml");
  auto json_path = dir / ("remote-yaml-" + std::to_string(::getpid()) + ".json");
  std::ofstream(yaml_path, std::ios::binary) << yaml;
  std::ofstream(json_path, std::ios::binary) << json;
  // Needs python3 with the yaml module. It exits 0 only when the YAML loads to a value equal to
  // the original JSON.
  std::string cmd = "python3 -c 'import json,sys,yaml; a=yaml.safe_load(open(sys.argv[1],encoding=\"utf-8\")); "
                    "b=json.load(open(sys.argv[2],encoding=\"utf-8\")); sys.exit(0 if a==b else 1)' " +
                    yaml_path.string() + " " + json_path.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << yaml;
  std::filesystem::remove(yaml_path);
  std::filesystem::remove(json_path);
}

// Descriptor whose content is `bytes`, then the end of input.
int pipe_with(std::string_view bytes) {
  // Every byte is written before anything is read, so the input must fit in the pipe's buffer.
  // Closing the write end makes reads reach the end of input after the bytes.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadLine, OneLineAtATimeWithItsLineBreak) {
  // Each line comes back with its own break, "\r\n" included. A final line without a break is
  // returned as it is, and then std::nullopt marks the end.
  int fd = pipe_with("\nsecond\r\nlast");
  EXPECT_EQ(read_line(fd), "\n");
  EXPECT_EQ(read_line(fd), "second\r\n");
  EXPECT_EQ(read_line(fd), "last");
  EXPECT_EQ(read_line(fd), std::nullopt);
  ::close(fd);

  fd = pipe_with("k\xff\n");
  // Invalid UTF-8 fails with "read stdin" as the outer context and the decode error beneath it.
  EXPECT_EQ(failure_chain([&] { read_line(fd); }),
            (std::vector<std::string>{"read stdin", "stream did not contain valid UTF-8"}));
  ::close(fd);

  types::Error cause("stream did not contain valid UTF-8");
  // The cause's message follows a fixed prefix.
  EXPECT_STREQ(read_api_key_stdin_error(cause).what(),
               "failed to read API key from stdin: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace kestrune::remote
