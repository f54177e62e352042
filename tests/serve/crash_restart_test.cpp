// `kestrune serve` killed with SIGKILL at random moments (seeded) while
// several sessions run turns with tool calls against a loopback model, a
// loop ticks and a write waits for the owner; restarted after every kill.
// After each kill the store passes SQLite's integrity check; after each
// restart the server answers, the audit chain verifies, every turn whose
// reply the API had reported stored is present in full and in order, every
// accepted message is kept, and the loop and the open escalations are
// readable.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;
using kestrune::fixture::FixtureServer;
using kestrune::fixture::RecordedRequest;
using kestrune::fixture::ScriptedResponse;
using kestrune::types::Json;
using kestrune::types::parse_json;

namespace crash_restart_test {

constexpr int kRounds = 20;
constexpr unsigned kSeed = 85;
// Sessions whose turns read the note (complete on their own); one more
// session asks for writes, which wait for the owner until the kill.
constexpr int kReaders = 3;

std::string chunk(const std::string& delta, const std::string& finish) {
  const std::string head =
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"fake-model","choices":[{"index":0,"delta":)";
  return head + delta + R"(,"finish_reason":null}]})" + "\n\n" + head + R"({},"finish_reason":")" + finish +
         R"("}]})" + "\n\ndata: [DONE]\n\n";
}

std::string json_string(const std::string& s) { return kestrune::types::to_json_text(Json(s)); }

// The fake model: a user's message gets a tool call (demo_write_note when it
// asks to write, else demo_read_note), a tool's answer gets the final reply
// "re: <the user's message>".
ScriptedResponse answer(const RecordedRequest& request, std::atomic<int>& calls) {
  const Json body = parse_json(request.body);
  const Json& messages = body["messages"];
  std::string user;
  for (const auto& m : messages) {
    if (m["role"] == "user" && m["content"].is_string()) user = m["content"];
  }
  if (messages.back()["role"] == "tool") {
    return ScriptedResponse::event_stream_by_event(
        chunk(R"({"role":"assistant","content":)" + json_string("re: " + user) + "}", "stop"));
  }
  const bool write = user.rfind("write", 0) == 0;
  const std::string id = "call_" + std::to_string(++calls);
  const std::string function = write ? R"({"name":"demo_write_note","arguments":)" + json_string(R"({"text":"x"})") + "}"
                                     : R"({"name":"demo_read_note","arguments":"{}"})";
  return ScriptedResponse::event_stream_by_event(
      chunk(R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":")" + id +
                R"(","type":"function","function":)" + function + "}]}",
            "tool_calls"));
}

// One message sent by a client, and how far the API reported it.
struct Sent {
  std::string content;
  bool accepted = false;   // 200: the message is stored
  bool completed = false;  // the stream ended with done/completed and the slot came free: the reply is stored
};

// The status line's code of a raw response, 0 if there is none.
int status_of(const std::string& raw) { return raw.size() >= 12 ? std::atoi(raw.substr(9, 3).c_str()) : 0; }

// Sends turns on one session, one after another, until `stop`; each turn's
// fate goes into `log` (guarded by `mu`).
void run_client(uint16_t port, std::string session, std::string prefix, const std::atomic<bool>& stop,
                std::mutex& mu, std::vector<Sent>& log, std::atomic<int>& completed) {
  for (int n = 0; !stop; ++n) {
    const std::string content = prefix + " " + std::to_string(n);
    const std::string body = R"({"content":)" + json_string(content) + "}";
    size_t at;
    {
      std::lock_guard lock(mu);
      at = log.size();
      log.push_back({content});
    }
    int fd = connect_to("127.0.0.1", port);
    if (fd < 0) return;
    std::string raw;
    if (send_all(fd, "POST /v1/sessions/" + session +
                         "/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body)) {
      char buf[8192];
      for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        raw.append(buf, static_cast<size_t>(got));
        if (status_of(raw) == 200) {
          std::lock_guard lock(mu);
          log[at].accepted = true;
        }
      }
    }
    close(fd);
    if (status_of(raw) != 200) return;
    if (raw.find(R"(data: {"type":"done","stop_reason":"completed"})") == std::string::npos) return;
    // The reply is stored once the session's slot is free again.
    for (;;) {
      auto status = send_local_request(port, "GET", "/v1/sessions/" + session + "/status");
      if (status.status != 200) return;
      if (status.body == R"({"in_flight":false})") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu);
    log[at].completed = true;
    ++completed;
  }
}

class CrashRestart : public ::testing::Test {
 protected:
  ServeEnv e;
  FixtureServer model;
  std::atomic<int> calls{0};
  std::map<std::string, std::string> env;
  std::vector<std::string> sessions;  // kReaders readers, then the writer
  std::string loop_id;
  std::map<std::string, std::vector<Sent>> history;  // per session, in order sent
  uint64_t verified = 0;

  void SetUp() override {
    model.set_responder([this](const RecordedRequest& r) { return answer(r, calls); });
    ServerProcess smoke({"smoke"}, e.env());
    ASSERT_EQ(smoke.wait(), 0) << smoke.err();
    e.sql("DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, fallback_order) "
          "VALUES ('fake', 'fake', 'openai_compat', '" +
          model.url("/v1") + "', '[\\\"fake-model\\\"]', 1);");
    env = e.env();
    env["KESTRUNE_AUDIT_SIGNING_KEY"] = "crash-test-signing-key";
    env["KESTRUNE_DEMO_TOOLS"] = "1";
    env["SPDLOG_LEVEL"] = "warn";
  }

  // Everything the earlier rounds left must be there and readable.
  void check_restarted(uint16_t port, int round) {
    SCOPED_TRACE("after round " + std::to_string(round));
    EXPECT_EQ(send_local_request(port, "GET", "/healthz").body, "ok");

    auto verify = send_local_request(port, "GET", "/v1/admin/audit/verify");
    ASSERT_EQ(verify.status, 200) << verify.body;
    Json v = parse_json(verify.body);
    EXPECT_EQ(v["ok"], true) << verify.body;
    const uint64_t count = v.value("verified_count", uint64_t{0});
    EXPECT_GE(count, verified) << "audit entries lost";
    verified = count;

    for (const auto& [session, sent] : history) {
      auto listed = send_local_request(port, "GET", "/v1/sessions/" + session + "/messages?limit=1000");
      ASSERT_EQ(listed.status, 200) << listed.body;
      check_messages(parse_json(listed.body), sent);
    }
    if (!loop_id.empty()) {
      auto loop = send_local_request(port, "GET", "/v1/loops/" + loop_id);
      EXPECT_EQ(loop.status, 200) << loop.body;
    }
    auto pending = send_local_request(port, "GET", "/v1/hotl/pending");
    EXPECT_EQ(pending.status, 200) << pending.body;
  }

  // Accepted messages are stored in the order sent; a completed turn is
  // followed by its tool call, the tool's answer and the reply.
  static void check_messages(const Json& stored, const std::vector<Sent>& sent) {
    auto text_of = [](const Json& m) {
      for (const auto& block : m["content"]) {
        if (block["type"] == "text") return block["text"].get<std::string>();
      }
      return std::string();
    };
    size_t next = 0;
    for (const auto& s : sent) {
      if (!s.accepted) continue;
      size_t at = next;
      while (at < stored.size() && !(stored[at]["role"] == "user" && text_of(stored[at]) == s.content)) ++at;
      ASSERT_LT(at, stored.size()) << "accepted message missing or out of order: " << s.content << "\n"
                                   << stored.dump();
      next = at + 1;
      // A tool call is never kept without its result, even when the kill
      // came while the turn's reply was being stored.
      for (size_t i = at + 1; i < stored.size() && stored[i]["role"] != "user"; ++i) {
        if (stored[i]["role"] == "assistant" && stored[i]["content"][0]["type"] == "tool_call") {
          EXPECT_TRUE(i + 1 < stored.size() && stored[i + 1]["role"] == "tool") << "tool call without its result";
        }
      }
      if (!s.completed) continue;
      ASSERT_LT(at + 3, stored.size()) << "reply of " << s.content << " missing";
      EXPECT_EQ(stored[at + 1]["role"], "assistant") << s.content;
      EXPECT_EQ(stored[at + 1]["content"][0]["type"], "tool_call") << s.content;
      EXPECT_EQ(stored[at + 2]["role"], "tool") << s.content;
      EXPECT_EQ(stored[at + 3]["role"], "assistant") << s.content;
      EXPECT_EQ(text_of(stored[at + 3]), "re: " + s.content);
      next = at + 4;
    }
  }

  void create_fixtures(uint16_t port) {
    // Every write after the first waits for the owner, who never answers.
    auto policy = send_local_request(
        port, "POST", "/v1/hotl/policies",
        R"({"scope":"tool_call.demo_write_note","window_seconds":86400,"max_count":1,"escalate_to":"owner"})");
    ASSERT_EQ(policy.status, 201) << policy.body;
    for (int i = 0; i <= kReaders; ++i) {
      auto created = send_local_request(port, "POST", "/v1/sessions", R"({"user_id":"me"})");
      ASSERT_EQ(created.status, 201) << created.body;
      sessions.push_back(parse_json(created.body)["id"]);
      history[sessions.back()];
    }
    auto loop_session = send_local_request(port, "POST", "/v1/sessions", R"({"user_id":"me"})");
    ASSERT_EQ(loop_session.status, 201) << loop_session.body;
    const std::string id = parse_json(loop_session.body)["id"];
    auto loop = send_local_request(port, "POST", "/v1/loops",
                                   R"({"session_id":")" + id + R"(","prompt":"check the note","interval_secs":1})");
    ASSERT_EQ(loop.status, 201) << loop.body;
    loop_id = parse_json(loop.body)["id"];
  }
};

TEST_F(CrashRestart, KillNineLosesNothingTheApiReportedStored) {
  std::mt19937 rng(kSeed);
  int completed_total = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess server({"serve", "--port", "0"}, env);
    // Every fifth round dies while the server is still starting.
    if (round > 0 && round < kRounds && round % 5 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
      kill(server.pid(), SIGKILL);
      server.wait();
      EXPECT_EQ(e.sql("PRAGMA integrity_check;"), "ok\n");
      continue;
    }
    ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
    const uint16_t port = server.port().value_or(0);
    ASSERT_NE(port, 0);
    if (round == 0) {
      create_fixtures(port);
    } else {
      check_restarted(port, round - 1);
    }
    if (::testing::Test::HasFatalFailure() || round == kRounds) break;

    // Clients on every session; the kill comes once the model has been asked
    // a seeded number of times (and, every other round, a turn completed).
    const size_t asked_before = model.requests().size();
    const size_t asks = std::uniform_int_distribution<size_t>(1, 10)(rng);
    const int jitter_ms = std::uniform_int_distribution<int>(0, 40)(rng);
    std::atomic<bool> stop{false};
    std::atomic<int> completed{0};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (size_t i = 0; i < sessions.size(); ++i) {
      const std::string prefix = (i < kReaders ? "read r" : "write r") + std::to_string(round);
      clients.emplace_back(run_client, port, sessions[i], prefix, std::cref(stop), std::ref(mu),
                           std::ref(history[sessions[i]]), std::ref(completed));
    }
    // The limit only guards a hung server.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool progressed = true;
    while (model.requests().size() < asked_before + asks || (round % 2 == 0 && completed == 0)) {
      if (std::chrono::steady_clock::now() > guard) {
        progressed = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(jitter_ms));
    kill(server.pid(), SIGKILL);
    server.wait();
    stop = true;
    for (auto& c : clients) c.join();
    ASSERT_TRUE(progressed) << "no progress\n" << server.err();
    completed_total += completed;
    EXPECT_EQ(e.sql("PRAGMA integrity_check;"), "ok\n");
  }
  size_t accepted = 0;
  for (const auto& [session, sent] : history) {
    for (const auto& s : sent) accepted += s.accepted;
  }
  const std::string escalations = e.sql("SELECT count(*) FROM hotl_escalations;");
  const std::string ticks = e.sql("SELECT ticks_run FROM loops;");
  std::printf("crash test: %d rounds, %zu messages accepted, %d turns completed, %zu model calls, %llu audit entries, "
              "%d escalations, %d loop ticks\n",
              kRounds, accepted, completed_total, model.requests().size(), static_cast<unsigned long long>(verified),
              std::atoi(escalations.c_str()), std::atoi(ticks.c_str()));
  EXPECT_GT(std::atoi(escalations.c_str()), 0);
  EXPECT_GT(completed_total, 0);
  EXPECT_GT(verified, 0u);
}

}  // namespace crash_restart_test
