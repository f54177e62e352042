// The web UI bundle, the owner-authentication layers of the routes serve
// adds itself, the Host check, and the security headers on every answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/web_ui.h"
#include "serve_e2e_support.h"

using namespace kestrune::testing;
namespace fs = std::filesystem;

namespace {

// Every answer must carry each of these four headers exactly once, including errors, refusals and
// fallbacks.
const char* const kWebUiSecurityHeaders[] = {"content-security-policy", "x-content-type-options", "x-frame-options",
                                        "referrer-policy"};

// Checks the count of each header and the full policy string, so a header sent twice, or a changed
// policy, fails.
void expect_security_headers_once(const ParsedResponse& r, const std::string& what) {
  for (const char* h : kWebUiSecurityHeaders) EXPECT_EQ(r.count(h), 1u) << what << ": " << h;
  EXPECT_EQ(r.header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'")
      << what;
}

// A bundle with both applications, a script, and a secret beside it.
struct Bundle {
  // leak.txt is a symlink inside chat-ui pointing at a file outside the bundle, and a request for
  // it must get 404.
  explicit Bundle(const TempDir& dir) : root(dir.path() + "/bundle") {
    dir.write("bundle/chat-ui/index.html", "<html>chat</html>");
    dir.write("bundle/chat-ui/assets/app.js", "console.log(1)");
    dir.write("bundle/chat-ui/docs/index.html", "<html>docs</html>");
    dir.write("bundle/admin-ui/index.html", "<html>admin</html>");
    dir.write("secret.txt", "do not serve");
    fs::create_symlink(dir.path() + "/secret.txt", root + "/chat-ui/leak.txt");
  }
  std::string root;
};

}  // namespace

TEST(WebUi, BundleFallbackAdminAndRefusedPaths) {
  ServeEnv e;
  Bundle bundle(e.dir);
  auto env = e.env();
  // The surrounding blanks are trimmed: the logged static_dir is the bare root.
  env["KESTRUNE_SERVER__STATIC_DIR"] = "  " + bundle.root + " ";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  EXPECT_NE(p.out().find("Open the chat UI at http://127.0.0.1:" + std::to_string(port) + "/ — or send a first "
                         "message: kestrune cli\n"),
            std::string::npos)
      << p.out();
  EXPECT_NE(p.err().find("serve: web UI mounted (chat-ui at /, admin-ui at /admin) static_dir=" + bundle.root),
            std::string::npos);

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string content_type;
  };
  // Paths with no file fall back to the chat index, even under /v1, and /docs serves its own
  // index. Paths under /admin get the admin index. POST is 405. Raw or encoded dot segments,
  // encoded slashes and backslashes, NUL, malformed escapes and the symlink all give 404 with an
  // empty body.
  const Case cases[] = {
      {"GET", "/", 200, "<html>chat</html>", "text/html; charset=utf-8"},
      {"GET", "/settings/x", 200, "<html>chat</html>", "text/html; charset=utf-8"},
      {"GET", "/v1/no/such/route", 200, "<html>chat</html>", "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/docs", 200, "<html>docs</html>", "text/html; charset=utf-8"},
      {"GET", "/admin", 200, "<html>admin</html>", "text/html; charset=utf-8"},
      {"GET", "/admin/users/7", 200, "<html>admin</html>", "text/html; charset=utf-8"},
      {"HEAD", "/settings/x", 200, "", "text/html; charset=utf-8"},
      {"POST", "/x", 405, "", ""},
      {"GET", "/../x", 404, "", ""},
      {"GET", "/%2e%2e/x", 404, "", ""},
      {"GET", "/assets/..%2f..%2fsecret.txt", 404, "", ""},
      {"GET", "/a%5cb", 404, "", ""},
      {"GET", "/a%00b", 404, "", ""},
      {"GET", "/%zz", 404, "", ""},
      {"GET", "/leak.txt", 404, "", ""},
      {"GET", "/admin/../chat-ui/index.html", 404, "", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_response(http_request(port, c.method, c.target));
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    // An empty content_type in a case means the header is not checked.
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.content_type) << what;
    }
    expect_security_headers_once(r, what);
  }
  // HEAD sends no body but keeps the GET length: "<html>chat</html>" is 17 bytes.
  EXPECT_EQ(parse_response(http_request(port, "HEAD", "/settings/x")).header("content-length"), "17");
  p.interrupt();
  // An interrupted server is expected to exit with status 0.
  EXPECT_EQ(p.wait(), 0);
}

TEST(WebUi, OwnerAuthCoversProviderAndBrandingRoutes) {
  ServeEnv e;
  Bundle bundle(e.dir);
  auto env = e.env();
  env["KESTRUNE_SERVER__STATIC_DIR"] = bundle.root;
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "s3cret";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  // Each guarded route answers 401 with a Basic challenge in realm "kestrune" and still carries
  // the security headers.
  for (std::string target : {"/v1/branding", "/v1/admin/providers", "/v1/sessions"}) {
    auto r = parse_response(http_request(port, "GET", target));
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"kestrune\"") << target;
    expect_security_headers_once(r, target);
  }
  // With credentials the guarded rows answer (their service is not built).
  auto authed = parse_response(
      http_request(port, "GET", "/v1/branding", "Authorization: Basic b3duZXI6czNjcmV0\r\n"));
  // Only "not 401" is checked, because the branding service is not built here.
  EXPECT_NE(authed.status, 401);
  // The web UI is outside both layers; with credentials configured the Host
  // is not checked.
  auto file = parse_response(http_request(port, "GET", "/anything", "", "evil.example"));
  EXPECT_EQ(file.status, 200);
  expect_security_headers_once(file, "fallback");
  // With credentials configured, the unauthenticated-provider warning is never printed.
  EXPECT_EQ(p.err().find("provider management (/v1/admin/providers) is UNAUTHENTICATED"), std::string::npos);
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
}

TEST(WebUi, WithoutOwnerAuthTheHostCheckGuardsEveryRouteButKeepsHeaders) {
  ServeEnv e;
  Bundle bundle(e.dir);
  auto env = e.env();
  env["KESTRUNE_SERVER__STATIC_DIR"] = bundle.root;
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  // The list covers API, admin, fallback and health routes. A foreign Host gets 403, an empty Host
  // gets 400, and "LOCALHOST" with the port passes, so the host comparison ignores case.
  for (std::string target : {"/v1/branding", "/v1/admin/providers", "/admin/x", "/x", "/healthz"}) {
    auto refused = parse_response(http_request(port, "GET", target, "", "evil.example"));
    EXPECT_EQ(refused.status, 403) << target;
    expect_security_headers_once(refused, target + " refused");
    auto missing = parse_response(http_request(port, "GET", target, "", ""));
    EXPECT_EQ(missing.status, 400) << target;
    expect_security_headers_once(missing, target + " missing host");
    auto local = parse_response(http_request(port, "GET", target, "", "LOCALHOST:" + std::to_string(port)));
    EXPECT_NE(local.status, 403) << target;
    EXPECT_NE(local.status, 400) << target;
  }
  // Unauthenticated provider administration: the warning, once.
  const std::string err = p.err();
  const std::string warning = "provider management (/v1/admin/providers) is UNAUTHENTICATED";
  ASSERT_NE(err.find(warning), std::string::npos);
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos);
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
}

// Covers a static_dir that does not exist and one that is a regular file. Both starts must still
// come up, announce API-only mode on stdout and exit with 0.
TEST(WebUi, AStaticDirThatIsNoDirectoryIsReportedOncePerStart) {
  ServeEnv e;
  e.dir.write("plain-file", "x");
  struct Case {
    const char* what;
    std::string static_dir;
  };
  const Case cases[] = {
      {"missing", e.dir.path() + "/nowhere"},
      {"a regular file", e.dir.path() + "/plain-file"},
  };
  for (const Case& c : cases) {
    auto env = e.env();
    env["KESTRUNE_SERVER__STATIC_DIR"] = c.static_dir;
    ServerProcess p({"serve", "--port", "0"}, env);
    ASSERT_TRUE(p.wait_for_output("running at")) << c.what << ": " << p.err();
    EXPECT_NE(p.out().find("(API + CLI only \u2014 no web UI bundled)"), std::string::npos) << c.what << ": " << p.out();
    p.interrupt();
    EXPECT_EQ(p.wait(), 0) << c.what;
    const std::string err = p.err();
    // Both the not-a-directory line and the no-bundle line must appear exactly once per start.
    for (const std::string& line : {"serve: server.static_dir is set but not a directory; serving API only static_dir=" +
                                       c.static_dir,
                                   std::string("serve: no web UI bundle found \u2014 serving API only")}) {
      const size_t first = err.find(line);
      ASSERT_NE(first, std::string::npos) << c.what << ": " << line << "\n" << err;
      EXPECT_EQ(err.find(line, first + 1), std::string::npos) << c.what << ": twice: " << line << "\n" << err;
    }
  }
}

// resolve_static_dir takes an optional configured directory, an optional executable path and a
// list of system directories, returning the bundle root or nullopt.
TEST(WebUi, ResolvingTheBundleDirectory) {
  TempDir dir;
  dir.write("bin/kestrune", "");
  dir.write("share/kestrune/static/chat-ui/index.html", "");
  dir.write("usr-local/chat-ui/index.html", "");
  dir.write("no-chat/admin-ui/index.html", "");
  const fs::path exe = dir.path() + "/bin/kestrune";
  const std::string missing = dir.path() + "/missing/kestrune/static";
  const std::string_view system[] = {missing};
  const std::string local = dir.path() + "/usr-local";
  const std::string_view with_local[] = {local};

  using kestrune::core::resolve_static_dir;
  // Blanks only: nothing, and no discovery.
  EXPECT_EQ(resolve_static_dir(std::string(" \t "), exe, with_local), std::nullopt);
  // A configured directory is taken whatever it holds.
  EXPECT_EQ(resolve_static_dir(" " + dir.path() + "/no-chat ", exe, with_local), fs::path(dir.path() + "/no-chat"));
  // Not a directory: nothing (with a warning), and no discovery either.
  EXPECT_EQ(resolve_static_dir(dir.path() + "/bin/kestrune", exe, with_local), std::nullopt);
  // The executable's ../share/kestrune/static comes before the system ones.
  EXPECT_EQ(resolve_static_dir(std::nullopt, exe, with_local), fs::path(dir.path() + "/bin/../share/kestrune/static"));
  // A candidate without chat-ui is skipped.
  dir.write("bin/static/admin-ui/index.html", "");
  // A bin/static holding only admin-ui is passed over, so ../share/kestrune/static still wins.
  EXPECT_EQ(resolve_static_dir(std::nullopt, exe, with_local), fs::path(dir.path() + "/bin/../share/kestrune/static"));
  dir.write("bin/static/chat-ui/index.html", "");
  // Once bin/static has chat-ui, it is chosen before ../share/kestrune/static. Paths are returned
  // as joined, without normalizing "..".
  EXPECT_EQ(resolve_static_dir(std::nullopt, exe, with_local), fs::path(dir.path() + "/bin/static"));
  // Without a known executable only the system directories are tried.
  EXPECT_EQ(resolve_static_dir(std::nullopt, std::nullopt, with_local), fs::path(local));
  // With no executable and no system candidate holding chat-ui, nothing is found.
  EXPECT_EQ(resolve_static_dir(std::nullopt, std::nullopt, system), std::nullopt);
}
