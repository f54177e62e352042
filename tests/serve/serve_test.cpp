// `kestrune serve` end to end: start-up order, the exposure rule, bind
// addresses, the secret sweeps, the model backend choice, and Ctrl-C.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include "serve_e2e_support.h"

using namespace kestrune::testing;

namespace {

// Each of these must appear exactly once on a response.
const char* const kSecurityHeaders[] = {"content-security-policy", "x-content-type-options", "x-frame-options",
                                        "referrer-policy"};

// Starts `serve` and waits for its banner; the port it listens on.
uint16_t started(ServerProcess& p) {
  // EXPECT keeps the caller going on failure. value_or(0) then yields port 0, so later requests
  // fail rather than crash.
  EXPECT_TRUE(p.wait_for_output("running at")) << p.err();
  auto port = p.port();
  EXPECT_TRUE(port.has_value()) << p.out();
  return port.value_or(0);
}

// Sends SIGINT, then reaps the child; returns its exit status, or -1 after a signal.
int stop(ServerProcess& p) {
  p.interrupt();
  return p.wait();
}

}  // namespace

TEST(Serve, StartsInOrderServesHealthAndStopsOnCtrlC) {
  ServeEnv e;
  ServerProcess p({"serve", "--port", "0"}, e.env());
  const uint16_t port = started(p);

  auto health = parse_response(http_request(port, "GET", "/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  // count() == 1 also catches a header that is sent twice.
  for (const char* h : kSecurityHeaders) EXPECT_EQ(health.count(h), 1u) << h;
  EXPECT_EQ(health.header("x-frame-options"), "DENY");
  EXPECT_EQ(health.header("referrer-policy"), "no-referrer");

  EXPECT_EQ(stop(p), 0) << p.err();
  const auto events = log_events(p.err());
  const std::string order[] = {
      "INFO serve: opening the SQLite store",
      "INFO serve: LlmRouter wired",
      "WARN serve: owner auth gate DISABLED",
      "WARN serve: audit signing key not set",
      "INFO serve: coding tools disabled",
      "INFO serve: scheduler disabled (set [scheduler].enabled = true to opt in)",
      "WARN provider management (/v1/admin/providers) is UNAUTHENTICATED",
      "INFO serve: no web UI bundle found — serving API only",
      "INFO serve: api listening local=127.0.0.1:" + std::to_string(port),
      "INFO serve: shutdown via ctrl-c",
  };
  // Each prefix must appear strictly after the one before. A missing event (index -1) fails on the
  // first comparison because -1 is not greater than -1. Example: indices 2, 5, 9 pass; 2, 5, 4
  // fail at the third.
  int last = -1;
  for (const std::string& prefix : order) {
    int at = event_index(events, prefix);
    EXPECT_GT(at, last) << prefix << "\n" << p.err();
    last = at;
  }
  // The whole of standard output is compared. On loopback there is no LAN line.
  EXPECT_EQ(p.out(), "✓ kestrune running at http://127.0.0.1:" + std::to_string(port) +
                         "  (API + CLI only — no web UI bundled)\n"
                         "  Chat from your terminal:  kestrune cli   (or: kestrune chat --prompt \"...\")\n"
                         "  Want the browser UI? See the README \"Web UI\" section.\n");
}

TEST(Serve, NonLoopbackWithoutCredentialsIsRefusedUnlessAllowed) {
  ServeEnv e;
  ServerProcess refused({"serve", "--host", "0.0.0.0", "--port", "0"}, e.env());
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.out(), "");
  const std::string err = refused.err();
  EXPECT_NE(err.find("Error: refusing to start: binding non-loopback host `0.0.0.0` with owner auth DISABLED"),
            std::string::npos)
      << err;
  // The refusal comes after the router is wired but before audit set-up and the bind.
  EXPECT_NE(err.find("serve: LlmRouter wired"), std::string::npos);
  // Nothing after the model backend: no audit, no scheduler, no bind.
  EXPECT_EQ(err.find("audit signing key"), std::string::npos) << err;
  EXPECT_EQ(err.find("api listening"), std::string::npos);

  auto env = e.env();
  // " Yes " is accepted despite its spaces and capital letter.
  env["KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK"] = " Yes ";
  ServerProcess allowed({"serve", "--host", "0.0.0.0", "--port", "0"}, env);
  const uint16_t port = started(allowed);
  EXPECT_NE(allowed.out().find("✓ kestrune running at http://localhost:" + std::to_string(port) + "  (API"),
            std::string::npos)
      << allowed.out();
  EXPECT_NE(allowed.out().find("\n  Reachable on your LAN — find this host's IP with `hostname -I`.\n"),
            std::string::npos);
  EXPECT_EQ(parse_response(http_request(port, "GET", "/healthz")).status, 200);
  EXPECT_EQ(stop(allowed), 0);

  // "2" is not an accepted value, so the refusal returns. No --port is given because start-up
  // stops before binding.
  env["KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK"] = "2";
  ServerProcess still_refused({"serve", "--host", "192.168.1.20"}, env);
  EXPECT_EQ(still_refused.wait(), 1);
  EXPECT_NE(still_refused.err().find("host `192.168.1.20`"), std::string::npos);

  // Credentials of white space only count as none.
  auto blank_auth = e.env();
  // Usernames and passwords of white space alone leave the auth gate disabled.
  blank_auth["KESTRUNE_AUTH__USERNAME"] = " ";
  blank_auth["KESTRUNE_AUTH__PASSWORD"] = " ";
  ServerProcess blanks({"serve", "--host", "0.0.0.0", "--port", "0"}, blank_auth);
  EXPECT_EQ(blanks.wait(), 1);
  EXPECT_NE(blanks.err().find("refusing to start: binding non-loopback host `0.0.0.0` with owner auth DISABLED"),
            std::string::npos)
      << blanks.err();
  EXPECT_NE(blanks.err().find("serve: owner auth gate DISABLED"), std::string::npos);

  // With credentials the switch is never needed.
  auto with_auth = e.env();
  // With real credentials the non-loopback bind succeeds with no override set.
  with_auth["KESTRUNE_AUTH__USERNAME"] = "owner";
  with_auth["KESTRUNE_AUTH__PASSWORD"] = "pw";
  ServerProcess authed({"serve", "--host", "0.0.0.0", "--port", "0"}, with_auth);
  started(authed);
  EXPECT_NE(authed.err().find("serve: owner auth gate enabled (HTTP Basic) username=owner"), std::string::npos);
  EXPECT_EQ(stop(authed), 0);
}

TEST(Serve, BindAddresses) {
  ServeEnv e;
  // "LocalHost" in mixed case counts as loopback, and the banner shows 127.0.0.1.
  ServerProcess local({"serve", "--host", "LocalHost", "--port", "0"}, e.env());
  const uint16_t port = started(local);
  EXPECT_NE(local.out().find("running at http://127.0.0.1:" + std::to_string(port)), std::string::npos);

  // A second server on the same port: the guidance, then the chain.
  ServerProcess second({"serve", "--port", std::to_string(port)}, e.env());
  EXPECT_EQ(second.wait(), 1);
  const std::string p = std::to_string(port);
  const std::string guidance = "✗ cannot start: port " + p + " on 127.0.0.1 is already in use.\n\nThree ways out:\n"
                               "  1. another kestrune may already be running — check: curl http://localhost:" + p +
                               "/healthz\n";
  EXPECT_NE(second.err().find(guidance), std::string::npos) << second.err();
  EXPECT_NE(second.err().find("lsof -i :" + p + "  (then kill <pid>)\n"), std::string::npos);
  // After "1: " comes the system's own error text, so only the prefix is matched.
  EXPECT_NE(second.err().find("Error: bind api: address already in use\n\nCaused by:\n    0: bind 127.0.0.1:" + p +
                              "\n    1: "),
            std::string::npos)
      << second.err();
  EXPECT_EQ(stop(local), 0);

  // ::1 passes the exposure rule but is no socket address without brackets;
  // the bracketed form is not loopback for the rule.
  ServerProcess bare({"serve", "--host", "::1"}, e.env());
  EXPECT_EQ(bare.wait(), 1);
  EXPECT_NE(bare.err().find("Error: parse bind addr ::1:7600\n\nCaused by:\n    "), std::string::npos) << bare.err();
  // The bracketed form is refused by the exposure rule, before any parse of the bind address.
  ServerProcess bracketed({"serve", "--host", "[::1]"}, e.env());
  EXPECT_EQ(bracketed.wait(), 1);
  EXPECT_NE(bracketed.err().find("refusing to start: binding non-loopback host `[::1]`"), std::string::npos);
}

TEST(Serve, AHostInTheLoopbackBlockIsServedUnderItsOwnAddress) {
  ServeEnv e;
  ServerProcess p({"serve", "--host", "127.8.9.10", "--port", "0"}, e.env());
  const uint16_t port = started(p);
  EXPECT_NE(p.out().find("running at http://127.8.9.10:" + std::to_string(port) + "  (API"), std::string::npos);
  // No LAN hint for a loopback address.
  EXPECT_EQ(p.out().find("LAN"), std::string::npos);
  // The URL of its banner works: its Host names the bound address.
  auto r = parse_response(
      http_request(port, "GET", "/healthz", "", "127.8.9.10:" + std::to_string(port), "127.8.9.10"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stop(p), 0);
}

TEST(Serve, SwitchesReadAtStartUp) {
  ServeEnv e;
  auto on = e.env();
  // " Yes " switches demo tools on, yielding tools=2.
  on["KESTRUNE_DEMO_TOOLS"] = " Yes ";
  on["KESTRUNE_MCP__PUBLISH"] = "yes";
  on["KESTRUNE_SCHEDULER__ENABLED"] = "true";
  ServerProcess p({"serve", "--port", "0"}, on);
  started(p);
  EXPECT_EQ(stop(p), 0);
  const auto events = log_events(p.err());
  EXPECT_GE(event_index(events, "INFO serve: demo consult/execute tools registered (KESTRUNE_DEMO_TOOLS) — "
                                "demo_read_note (read) + demo_write_note (write) tools=2"),
            0)
      << p.err();
  EXPECT_GE(event_index(events, "INFO serve: scheduler JobRunner spawned tick_secs=30"), 0);
  EXPECT_EQ(event_index(events, "INFO serve: scheduler disabled"), -1);
  // Publishing asked for without owner auth and without the override: not mounted.
  EXPECT_NE(p.err().find("/v1/mcp/serve is NOT mounted"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("MCP publishing is ENABLED"), std::string::npos);

  auto off = e.env();
  // The test expects neither "on" for demo tools nor "Yes" for publishing to switch its feature
  // on.
  off["KESTRUNE_DEMO_TOOLS"] = "on";
  off["KESTRUNE_MCP__PUBLISH"] = "Yes";
  ServerProcess q({"serve", "--port", "0"}, off);
  started(q);
  EXPECT_EQ(stop(q), 0);
  EXPECT_EQ(q.err().find("demo consult/execute tools"), std::string::npos);
  EXPECT_EQ(q.err().find("MCP publishing"), std::string::npos);
}

// The store's directory is made owner-only; a store file its owner made
// read-only is refused at start-up, named, and left with its mode.
TEST(Serve, StoreDirectoryIsPrivateAndAReadOnlyStoreIsRefused) {
  ServeEnv e;
  // The child inherits this umask. Under 022 new files would default to 0755 and 0644, so the 0700
  // and 0600 checks show serve narrowing them.
  const mode_t old_umask = ::umask(022);
  // Keeps only the permission bits (mask 07777); returns 0 when stat fails.
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  {
    // Scoped so this process is reaped and its output files are removed before the mode checks.
    ServerProcess p({"serve", "--port", "0"}, e.env());
    started(p);
    EXPECT_EQ(stop(p), 0) << p.err();
  }
  EXPECT_EQ(mode_of(e.dir.path() + "/kestrune"), 0700u);
  EXPECT_EQ(mode_of(e.db()), 0600u);

  // Makes the store owner read-only (0400) before the next start.
  ASSERT_EQ(::chmod(e.db().c_str(), 0400), 0);
  ServerProcess refused({"serve", "--port", "0"}, e.env());
  EXPECT_EQ(refused.wait(), 1);
  // Start-up must fail and name both the file and its mode 0400.
  EXPECT_NE(refused.err().find("Error: db connect\n\nCaused by:\n    SQLite store file " + e.db() +
                               " is read-only (mode 0400)"),
            std::string::npos)
      << refused.err();
  // The refusal must leave the file's mode as the owner set it.
  EXPECT_EQ(mode_of(e.db()), 0400u);
  ::umask(old_umask);
}
