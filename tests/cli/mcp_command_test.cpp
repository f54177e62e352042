// `kestrune mcp`: the registry through the built program on a store in a
// temporary data directory, and the OAuth PKCE consent against npm
// oauth2-mock-server (tests/peers/oauth2-mock-server) and loopback fixtures.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "cli/mcp_command.h"
#include "cli/oauth_pkce.h"
#include "cli/run_binary.h"
#include "http/fixture_server.h"
#include "remote/capture_console.h"
#include "repl/tmux.h"
#include "serve/serve_e2e_support.h"
#include "types/error.h"
#include "test_paths.h"

namespace kestrune::cli {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing::RunOptions;
using testing::RunResult;
using testing::run_kestrune;
using testing::ServeEnv;
using testing::ServerProcess;

// The page the OAuth callback listener answers with; the tests compare a curl fetch of the consent
// URL or of the callback against it byte for byte, so any change to the listener's page must
// change this constant too.
constexpr std::string_view kPage =
    "<html><body><h2>kestrune: OAuth consent recorded.</h2><p>You can close this window and return to the "
    "terminal.</p></body></html>";

// The value of `key` in the query of `url` (form-decoded by python).
std::string mcp_query_value(const std::string& url, const std::string& key) {
  // Python's parse_qs decodes percent and plus encoding before the value is returned, and only the
  // first value of a repeated key is kept; the URL is shell-quoted but the key is appended bare,
  // so keys must be plain words.
  std::string out = testing::shell(
      "python3 -c 'import sys,urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)[sys.argv[2]][0], "
      "end=\"\")' " +
      testing::shell_quote(url) + " " + key);
  return out;
}

// Builds RunOptions with only the environment set, for run_kestrune calls made outside the
// fixture's mcp() helper.
RunOptions with_env(std::map<std::string, std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

// Each test gets its own ServeEnv data home; every helper derives its environment from e_, so the
// program runs, the OAuth child and the SQL checks all use that one store.
class McpRegistry : public ::testing::Test {
 protected:
  // Copies e_'s environment without SPDLOG_LEVEL, so the runs do not inherit ServeEnv's log level;
  // standard error is compared exactly in the tests below.
  std::map<std::string, std::string> env() const {
    auto env = e_.env();
    env.erase("SPDLOG_LEVEL");
    return env;
  }
  // Prepends "mcp", so callers pass only the subcommand and its flags.
  RunResult mcp(std::vector<std::string> args) const {
    args.insert(args.begin(), "mcp");
    RunOptions o;
    o.env = env();
    return run_kestrune(args, o);
  }
  // `provider list` serves as a first command that opens the store, so the mcp tables exist before
  // tests query them with SQL; the ASSERT inside a void helper only returns from this helper.
  void migrate() const { ASSERT_EQ(run_kestrune({"provider", "list"}, with_env(env())).status, 0); }
  // Starts `kestrune mcp register --auth oauth2-pkce ...` and returns the
  // consent URL it prints.
  std::string start_oauth(std::unique_ptr<ServerProcess>& process, std::vector<std::string> args) const {
    // The four fixed words come first, so callers must not pass --auth themselves.
    args.insert(args.begin(), {"mcp", "register", "--auth", "oauth2-pkce"});
    // The child runs on its own; it is kept in `process` so the test can drive the callback and
    // wait for its exit later, and assigning replaces an earlier child.
    process = std::make_unique<ServerProcess>(args, env());
    // Polls standard error up to 1200 times at 25 ms, about 30 seconds, for the printed URL.
    for (int i = 0; i < 1200; ++i) {
      std::string err = process->err();
      // The URL is the line after a blank line, indented two spaces: in "text\n\n  URL\nmore", at
      // is the first '\n', the URL starts at at+4 and ends at the next newline.
      size_t at = err.find("\n\n  ");
      // Without a start, end stays npos; a start whose line has no newline yet also gives npos, so
      // a half-written URL is never returned.
      size_t end = at == std::string::npos ? at : err.find('\n', at + 4);
      if (end != std::string::npos) return err.substr(at + 4, end - at - 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // On timeout the test is marked failed but goes on with an empty URL.
    ADD_FAILURE() << "no consent URL in: " << process->err();
    return {};
  }
  // One "name:transport" line per row in name order, empty when there are none; the checks after
  // failures use it to show that no row was written.
  std::string rows() const { return e_.sql("SELECT name || ':' || transport FROM mcp_servers ORDER BY name;"); }
  ServeEnv e_;
};

// Each invalid flag set must exit 1 with an exact error line and empty standard output; valid
// registrations, the list layout and remove follow.
TEST_F(McpRegistry, StaticRegistrationChecksAndTheTable) {
  migrate();
  const std::vector<std::string> base{"register", "--name", "n", "--transport"};
  // Every case registers the name n; only the transport and later flags vary.
  auto reg = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return mcp(args);
  };
  struct Case {
    std::vector<std::string> more;
    std::string err;
  } cases[] = {
      {{"stdio", "--command", ""}, "Error: --command is required for transport=stdio\n"},
      {{"STDIO", "--command", "x"}, "Error: unknown transport 'STDIO': expected 'stdio', 'sse', or 'http'\n"},
      {{"stdio", "--command", "x", "--auth", "OAuth2-PKCE"},
       "Error: unknown --auth value \"OAuth2-PKCE\": expected 'oauth2-pkce' or 'none'\n"},
      {{"http"}, "Error: --endpoint is required for transport=http\n"},
      {{"sse", "--endpoint", ""}, "Error: --endpoint is required for transport=sse\n"},
      {{"stdio", "--command", "x", "--version", " "}, "Error: --version must not be empty\n"},
  };
  for (const auto& c : cases) {
    RunResult r = reg(c.more);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A name of only whitespace counts as empty.
  EXPECT_EQ(mcp({"register", "--name", " ", "--transport", "stdio", "--command", "x"}).err,
            "Error: --name must not be empty\n");
  // None of the rejected registrations above wrote a row.
  EXPECT_EQ(rows(), "");

  // A command of one space is accepted although a name or version of one space is not; empty items
  // of --args are dropped ("a,,b" is stored as ["a","b"]) and an empty --env-keys is stored as [].
  RunResult ok = reg({"stdio", "--command", " ", "--auth", "none", "--args", "a,,b", "--env-keys", ""});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Without --version the registration reports version 1.0.0.
  ASSERT_TRUE(ok.out.starts_with("registered mcp_") && ok.out.ends_with(" (n@1.0.0)\n")) << ok.out;
  // "registered " is 11 characters, so the 36-character id starting with "mcp_" begins at offset
  // 11.
  std::string id = ok.out.substr(11, 36);
  EXPECT_EQ(e_.sql("SELECT command || '|' || args || '|' || env_keys || '|' || enabled FROM mcp_servers;"),
            " |[\"a\",\"b\"]|[]|1\n");
  // Registering n a second time fails with status 1 and prints nothing; its error text is not
  // pinned.
  RunResult dup = reg({"stdio", "--command", "y"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.out, "");

  RunResult remote = mcp({"register", "--name", "a-twenty-char-name-x", "--version", "2", "--transport", "http",
                          "--endpoint", "http://127.0.0.1:9/mcp"});
  ASSERT_EQ(remote.status, 0) << remote.err;
  std::string remote_id = remote.out.substr(11, 36);
  // Column widths are ID 39 (36-character id plus 3 spaces), TRANSPORT 11, NAME 17, VERSION 9,
  // then ENABLED and the newline: 39+11+17+9+7+1 = 84.
  std::string header = "ID                                     TRANSPORT  NAME             VERSION  ENABLED\n";
  ASSERT_EQ(header.size(), 84u);
  EXPECT_EQ(mcp({"list"}).out, header + remote_id + "   http       a-twenty-char-name-x 2        true\n" + id +
                                   "   stdio      n                1.0.0    true\n");

  // A padded id is echoed as given, spaces included; only an id of nothing but whitespace is an
  // error.
  EXPECT_EQ(mcp({"remove", "--id", " " + id + " "}).out, "removed  " + id + " \n");
  EXPECT_EQ(mcp({"remove", "--id", "  "}).err, "Error: --id must not be empty\n");
  EXPECT_EQ(mcp({"remove", "--id", id}).out, "removed " + id + "\n");
  // A second remove of the same id prints the same line as the first, so the output does not tell
  // whether a row matched.
  EXPECT_EQ(mcp({"remove", "--id", id}).out, "removed " + id + "\n");
  EXPECT_EQ(rows(), "a-twenty-char-name-x:http\n");
}

// There is no migrate() call: `list` on an untouched data home prints only the header, with
// nothing on standard error.
TEST_F(McpRegistry, FirstUseOnAFreshDataHomeAppliesTheMigrations) {
  const std::string header = "ID                                     TRANSPORT  NAME             VERSION  ENABLED\n";
  RunResult listed = mcp({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, header);
  EXPECT_EQ(listed.err, "");

  // Registering is the first command on another fresh data home.
  ServeEnv fresh;
  // This is the same environment change as the fixture's env(), made for a second, separate home.
  auto env = fresh.env();
  env.erase("SPDLOG_LEVEL");
  RunResult reg = run_kestrune({"mcp", "register", "--name", "n", "--transport", "stdio", "--command", "x"},
                               with_env(env));
  EXPECT_EQ(reg.status, 0) << reg.err;
  // This reads fresh's store, not e_'s.
  EXPECT_EQ(fresh.sql("SELECT name || ':' || transport FROM mcp_servers;"), "n:stdio\n");
}

TEST_F(McpRegistry, ConsentAgainstTheMockAuthorizationServer) {
  migrate();
  // The peer prints its port once it listens.
  std::string peer_dir = kestrune::testing::source_dir() + "/tests/peers/oauth2-mock-server";
  testing::TempDir logs;
  std::string port_file = logs.path() + "/port";
  // The subshell puts node in the background and `echo $!` prints its pid; the peer's output,
  // "port N\n" once it listens, goes to port_file.
  std::string pid = testing::shell("cd " + testing::shell_quote(peer_dir) + " && (node serve.mjs > " + port_file +
                                   " 2>&1 & echo $!)");
  // The destructor kills the peer on every way out of the test, including a failed ASSERT; only
  // the first output line is taken as the pid.
  struct Stop {
    std::string pid;
    ~Stop() { testing::shell("kill " + pid + " 2>/dev/null"); }
  } stop{pid.substr(0, pid.find('\n'))};
  std::string issuer;
  // Up to 400 polls at 50 ms. From "port 4321\n", substr(5, size-6) gives "4321".
  for (int i = 0; i < 400 && issuer.empty(); ++i) {
    std::string text = testing::slurp(port_file);
    if (text.starts_with("port ") && text.ends_with("\n")) issuer = "http://127.0.0.1:" + text.substr(5, text.size() - 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(issuer.empty()) << testing::slurp(port_file);

  const std::vector<std::string> oauth{"--auth-url", issuer + "/authorize", "--token-url", issuer + "/token",
                                       "--client-id", "c", "--endpoint", "http://127.0.0.1:9/mcp", "--name", "n",
                                       "--scopes", "read,,write"};
  std::unique_ptr<ServerProcess> process;
  std::vector<std::string> args = oauth;
  args.insert(args.end(), {"--transport", "http"});
  std::string url = start_oauth(process, args);
  // The redirect_uri is a percent-encoded loopback callback whose port the program chooses.
  EXPECT_TRUE(url.starts_with(issuer + "/authorize?response_type=code&client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  EXPECT_NE(url.find("&scope=read+write&state="), std::string::npos) << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
  EXPECT_EQ(mcp_query_value(url, "state").size(), 43u);
  EXPECT_EQ(mcp_query_value(url, "code_challenge").size(), 43u);
  EXPECT_NE(process->err().find("Waiting for callback (timeout: 300s)...\n"), std::string::npos);
  // The browser: follow the authorization server's redirect to the callback.
  EXPECT_EQ(testing::shell("curl -sL " + testing::shell_quote(url)), kPage);
  EXPECT_EQ(process->wait(), 0) << process->err();
  std::string out = process->out();
  EXPECT_TRUE(out.starts_with("registered mcp_") && out.find(" (n@1.0.0)\noauth: access_token expires ") != std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(" UTC\n")) << out;
  EXPECT_EQ(rows(), "n:http\n");
  // Per this check, a successful consent leaves mcp_oauth_tokens empty.
  EXPECT_EQ(e_.sql("SELECT count(*) FROM mcp_oauth_tokens;"), "0\n");

  // An unknown transport is judged after the exchange: no row.
  args = oauth;
  // An unknown transport gets through to the browser step and fails only after the exchange, with
  // status 1 and the earlier row unchanged.
  args.insert(args.end(), {"--transport", "bogus", "--version", "2"});
  url = start_oauth(process, args);
  EXPECT_EQ(testing::shell("curl -sL " + testing::shell_quote(url)), kPage);
  EXPECT_EQ(process->wait(), 1);
  EXPECT_TRUE(process->err().ends_with("Error: unknown transport 'bogus': expected 'stdio', 'sse', or 'http'\n"))
      << process->err();
  EXPECT_EQ(rows(), "n:http\n");
}

TEST_F(McpRegistry, CallbacksThatFail) {
  migrate();
  FixtureServer tokens;
  const std::vector<std::string> oauth{"--auth-url", "http://127.0.0.1:9/authorize?x=1#frag", "--token-url",
                                       tokens.url("/token"), "--client-id", "c c", "--endpoint", "http://e/mcp",
                                       "--transport", "http", "--name", "n"};
  std::unique_ptr<ServerProcess> process;

  // Another state: the page, then the mismatch; no row.
  std::string url = start_oauth(process, oauth);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/authorize?x=1&response_type=code&client_id=c+c&")) << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256#frag")) << url;
  std::string callback = mcp_query_value(url, "redirect_uri");
  std::string state = mcp_query_value(url, "state");
  // On a state mismatch the listener still answers with the page, then the process exits 1 naming
  // both states.
  EXPECT_EQ(testing::shell("curl -s " + testing::shell_quote(callback + "?code=x&state=wrong")), kPage);
  EXPECT_EQ(process->wait(), 1);
  EXPECT_TRUE(process->err().ends_with("Error: state mismatch in OAuth callback: expected " + state + ", got wrong\n"))
      << process->err();

  // An error instead of a code: no page.
  url = start_oauth(process, oauth);
  callback = mcp_query_value(url, "redirect_uri");
  // An error with no code gets no response at all; the appended echo prints curl's exit status,
  // where 52 means an empty reply.
  EXPECT_EQ(testing::shell("curl -s " + testing::shell_quote(callback + "?error=access_denied&state=s") +
                           "; echo \" curl=$?\""),
            " curl=52\n");
  EXPECT_EQ(process->wait(), 1);
  EXPECT_TRUE(process->err().ends_with("Error: callback missing `code` param\n")) << process->err();

  // The token fixture: the verifier hashes to the URL's challenge; a
  // form-encoded 2xx answer fails without its tokens in the message.
  tokens.enqueue(ScriptedResponse::text(200, "access_token=tok-secret-1&token_type=bearer", "text/plain"));
  url = start_oauth(process, oauth);
  callback = mcp_query_value(url, "redirect_uri");
  state = mcp_query_value(url, "state");
  // The "/../x/callback" path still reaches the listener; the code decodes to "the c&de" and the
  // form re-encodes it to the same text.
  EXPECT_EQ(testing::shell("curl -s " + testing::shell_quote(callback + "/../x/callback?state=" + state +
                                                             "&code=the+c%26de")),
            kPage);
  EXPECT_EQ(process->wait(), 1);
  EXPECT_NE(process->err().find("Error: exchange code: protocol: decode token response: "), std::string::npos)
      << process->err();
  EXPECT_NE(process->err().find("; body of 43 bytes\n"), std::string::npos) << process->err();
  EXPECT_EQ(process->err().find("tok-secret"), std::string::npos);
  auto sent = tokens.wait_request(0);
  EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
  // Prefixing a URL lets mcp_query_value parse the form body as a query string.
  std::string form = "http://x/?" + sent.body;
  EXPECT_TRUE(sent.body.starts_with("grant_type=authorization_code&code=the+c%26de&redirect_uri=")) << sent.body;
  EXPECT_EQ(mcp_query_value(form, "client_id"), "c c");
  std::string verifier = mcp_query_value(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 86u);
  // The verifier sent to the token endpoint hashes to the challenge in the consent URL, so both
  // halves come from one pair.
  EXPECT_EQ(pkce_challenge(verifier), mcp_query_value(url, "code_challenge"));
  // The token request repeats the consent URL's redirect_uri exactly.
  EXPECT_EQ(mcp_query_value(form, "redirect_uri"), callback);
  EXPECT_EQ(rows(), "");
}

TEST(OAuthPkce, GeneratedValuesAndTheExchange) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two pairs differ, so generation is not deterministic.
  PkcePair a = generate_pkce_pair(), b = generate_pkce_pair();
  EXPECT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(generate_oauth_state().size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  // None of the values contains '=', '+' or '/'.
  for (const std::string& s : {a.verifier, a.challenge, generate_oauth_state()}) {
    EXPECT_EQ(s.find_first_of("=+/"), std::string::npos) << s;
  }
  // An auth URL that does not parse still gives an http URL, and empty scopes give an empty scope
  // parameter.
  OAuthPkceConfig config{"not a url", "", "c", "http://127.0.0.1:1/callback", {}};
  std::string url = build_authorization_url(config, "s", "ch");
  EXPECT_TRUE(url.starts_with("http://")) << url;
  EXPECT_NE(url.find("&scope=&state=s&"), std::string::npos) << url;

  auto env = [](std::map<std::string, std::string> vars) {
    return types::EnvLookup([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  };
  // Only "1" and "true" in any case turn the switch on; "yes", a leading space, "0" and a lone
  // 0xff byte do not.
  for (auto [value, on] : {std::pair{"TRUE", true}, {"1", true}, {"true", true}, {"yes", false}, {" 1", false},
                           {"0", false}, {"\xff", false}}) {
    EXPECT_EQ(oauth_insecure_enabled(env({{"KESTRUNE_MCP_OAUTH_INSECURE", value}})), on) << value;
  }

  // Exchanges against a loopback token endpoint.
  FixtureServer server;
  // Each exchange gets its own Runtime and a client built from the same lookup it is given.
  auto exchange = [&](const std::string& token_url, types::EnvLookup lookup) {
    async::Runtime rt;
    OAuthPkceConfig c{"", token_url, "c", "http://127.0.0.1:1/callback", {}};
    auto client = build_oauth_http_client(lookup);
    return rt.run(exchange_authorization_code(*client, c, "code", "verifier", lookup));
  };
  // Returns the exception text, or "<no failure>" when the exchange succeeds; the default lookup
  // finds no variables.
  auto failure = [&](const std::string& token_url, types::EnvLookup lookup = types::EnvLookup(
                                                       [](std::string_view) { return std::nullopt; })) {
    try {
      exchange(token_url, lookup);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("<no failure>");
  };
  auto no_env = env({});
  // The response has no expires_in and a null refresh_token: the bundle has no refresh token, and
  // its expiry falls between before+3600 and now+3600, one hour after the exchange.
  server.enqueue(ScriptedResponse::text(200, R"({"access_token":"a","refresh_token":null,"token_type":"x"})"));
  auto before = types::Timestamp::now();
  auto bundle = exchange(server.url("/token"), no_env);
  EXPECT_EQ(bundle.access_token, "a");
  EXPECT_FALSE(bundle.refresh_token);
  ASSERT_TRUE(bundle.expires_at);
  EXPECT_GE(bundle.expires_at->unix_seconds(), before.unix_seconds() + 3600);
  EXPECT_LE(bundle.expires_at->unix_seconds(), types::Timestamp::now().unix_seconds() + 3600);

  server.enqueue(ScriptedResponse::text(400, R"({"error":"invalid_grant"})"));
  // Error JSON with no description yields the code followed by ": " and nothing more.
  EXPECT_EQ(failure(server.url("/token")), "authentication failed: invalid_grant: ");
  server.enqueue(ScriptedResponse::text(500, "down", "text/plain"));
  EXPECT_EQ(failure(server.url("/token")), "authentication failed: token endpoint HTTP 500 Internal Server Error: down");
  server.enqueue(ScriptedResponse::text(200, R"({"token_type":"x"})"));
  EXPECT_TRUE(failure(server.url("/token")).starts_with("protocol: decode token response: missing field `access_token`"));
  // Cleartext http is refused for this host, while loopback http above was accepted.
  EXPECT_EQ(failure("http://example.invalid/token"),
            "transport: refusing to POST OAuth credentials to a cleartext http token endpoint "
            "(\"http://example.invalid/token\"); use https, a loopback address, or set "
            "KESTRUNE_MCP_OAUTH_INSECURE=1 for a local test server");
  EXPECT_EQ(failure("ftp://127.0.0.1/token"),
            "transport: unsupported token_url scheme \"ftp\" in \"ftp://127.0.0.1/token\"");
  EXPECT_TRUE(failure("::").starts_with("transport: invalid token_url \"::\": ")) << failure("::");
  // The four queued responses were each taken by one request; the last three URLs failed before
  // anything was sent.
  EXPECT_EQ(server.requests().size(), 4u);  // the refused URLs sent nothing
}

TEST(OAuthPkce, SelfSignedTokenEndpointNeedsTheSwitch) {
  testing::TempDir dir;
  std::string gen = testing::shell("cd " + dir.path() +
                                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 1 "
                                   "-subj /CN=127.0.0.1 >/dev/null 2>&1; echo $?");
  ASSERT_EQ(gen, "0\n");
  std::string script = dir.write("tls.py",
      "import http.server, ssl, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_POST(self):\n"
      "        self.rfile.read(int(self.headers['content-length']))\n"
      "        body = b'{\"access_token\":\"t\",\"expires_in\":60}'\n"
      "        self.send_response(200); self.send_header('content-length', str(len(body))); self.end_headers()\n"
      "        self.wfile.write(body)\n"
      "    def log_message(self, *a): pass\n"
      "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1] + '/c.pem', sys.argv[1] + '/k.pem')\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "print(s.server_address[1], flush=True)\n"
      "s.serve_forever()\n");
  // python runs in the background and `echo $!` prints its pid; the port file gets the port and a
  // newline.
  std::string pid = testing::shell("(python3 " + script + " " + dir.path() + " > " + dir.path() + "/port & echo $!)");
  struct Stop {
    std::string pid;
    ~Stop() { testing::shell("kill " + pid + " 2>/dev/null"); }
  } stop{pid.substr(0, pid.find('\n'))};
  std::string port;
  for (int i = 0; i < 400 && port.empty(); ++i) {
    std::string text = testing::slurp(dir.path() + "/port");
    if (text.ends_with("\n")) port = text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(port.empty());
  std::string token_url = "https://127.0.0.1:" + port + "/token";
  // nullopt means KESTRUNE_MCP_OAUTH_INSECURE is unset.
  auto run = [&](std::optional<std::string> insecure) {
    auto env = types::EnvLookup([insecure](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTRUNE_MCP_OAUTH_INSECURE") return insecure;
      return std::nullopt;
    });
    async::Runtime rt;
    OAuthPkceConfig c{"", token_url, "c", "http://127.0.0.1:1/callback", {}};
    auto client = build_oauth_http_client(env);
    try {
      return rt.run(exchange_authorization_code(*client, c, "code", "verifier", env)).access_token;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // Without the switch the self-signed certificate makes the POST fail; with "TRUE" the token "t"
  // comes back.
  EXPECT_TRUE(run(std::nullopt).starts_with("transport: token endpoint POST: ")) << run(std::nullopt);
  EXPECT_EQ(run("TRUE"), "t");
}

// run_mcp_command runs in this process with a 1-second callback timeout; XDG_DATA_HOME is set in
// the test's own environment so it uses e's store, and is unset afterwards.
TEST(McpCallbackTimeout, ShortenedLimit) {
  ServeEnv e;
  auto env = e.env();
  // The store is migrated before the in-process run.
  ASSERT_EQ(run_kestrune({"provider", "list"}, with_env(env)).status, 0);
  ::setenv("XDG_DATA_HOME", e.dir.path().c_str(), 1);
  testing::CaptureConsole console;
  McpCommand::Register reg;
  reg.name = "n";
  reg.version = "1";
  reg.transport = "http";
  reg.endpoint = "http://e/mcp";
  reg.auth = "oauth2-pkce";
  // Nothing listens on port 9, and no callback ever arrives, so the wait ends by timeout.
  reg.auth_url = "http://127.0.0.1:9/a";
  reg.token_url = "http://127.0.0.1:9/t";
  reg.client_id = "c";
  std::string failure;
  try {
    async::Runtime rt;
    rt.run(run_mcp_command(McpCommand{reg}, std::nullopt, console, McpCommandOptions{std::chrono::seconds(1)}));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ::unsetenv("XDG_DATA_HOME");
  // The error and the console text both give the limit as 1s.
  EXPECT_EQ(failure, "timed out waiting for OAuth callback after 1s");
  EXPECT_NE(console.err().find("Waiting for callback (timeout: 1s)...\n"), std::string::npos);
  EXPECT_EQ(e.sql("SELECT count(*) FROM mcp_servers;"), "0\n");
}

// A whole second is printed with no fraction; a second argument of 500000000 shows as a
// three-digit ".500".
TEST(McpExpiry, UtcText) {
  EXPECT_EQ(format_utc_expiry(*types::Timestamp::from_unix(1765641600)), "2025-12-13 16:00:00 UTC");
  EXPECT_EQ(format_utc_expiry(*types::Timestamp::from_unix(1765641600, 500000000)), "2025-12-13 16:00:00.500 UTC");
}

}  // namespace
}  // namespace kestrune::cli
