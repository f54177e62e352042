// A page of another site driving the owner's browser against a server on
// loopback without owner credentials (the default set-up): the writes it
// can send without asking (forms, text/plain, no body) are refused; the
// server's own pages and clients without Origin are served as before.
#include <gtest/gtest.h>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;

namespace cross_site_test {

// POST with curl; `headers` as "Name: value".
CurlReply post(uint16_t port, const std::string& path, const std::vector<std::string>& headers,
               const std::string& body) {
  std::vector<std::string> args{"-X", "POST"};
  for (const auto& h : headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  if (!body.empty()) {
    args.push_back("--data-binary");
    args.push_back(body);
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return curl_call(args);
}

size_t memory_count(uint16_t port) {
  auto listed = parse_response(http_request(port, "GET", "/v1/memories"));
  return kestrune::types::parse_json(listed.body)["data"].size();
}

TEST(CrossSiteWrites, AnotherSitesPageCannotWriteButOwnPagesAndClientsCan) {
  ServeEnv e;
  ServerProcess p({"serve", "--port", "0"}, e.env());
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port);
  const std::string evil = "Origin: http://evil.example";
  const std::string line = R"({"kind":"facts","content":"planted"})";

  // The attack: a form-style POST, and writes that need no body at all.
  struct Attack {
    const char* path;
    std::vector<std::string> headers;
    std::string body;
  };
  const Attack attacks[] = {
      {"/v1/memories/import", {evil, "Content-Type: text/plain"}, line},
      {"/v1/memories/import", {evil, "Content-Type: application/x-www-form-urlencoded"}, line},
      {"/v1/memories/import", {"Origin: null", "Content-Type: text/plain"}, line},
      {"/v1/admin/skills/rescan", {evil}, ""},
      {"/v1/admin/providers/00000000-0000-0000-0000-000000000000/probe", {evil}, ""},
      {"/v1/hotl/decisions", {evil, "Content-Type: text/plain"}, "{}"},
  };
  for (const auto& a : attacks) {
    auto reply = post(port, a.path, a.headers, a.body);
    EXPECT_EQ(reply.status, 403) << a.path << ": " << reply.body;
    EXPECT_NE(reply.body.find("cross-site request refused"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(memory_count(port), 0u);

  // The server's own page and a command-line client import as before.
  auto from_own_page = post(port, "/v1/memories/import", {own, "Content-Type: text/plain"}, line);
  EXPECT_EQ(from_own_page.status, 200) << from_own_page.body;
  auto from_a_client = post(port, "/v1/memories/import", {"Content-Type: text/plain"}, line);
  EXPECT_EQ(from_a_client.status, 200) << from_a_client.body;
  EXPECT_EQ(memory_count(port), 2u);

  // A decision is read as raw bytes, whatever type it declares (or none);
  // other JSON routes still want the type declared.
  for (std::vector<std::string> headers : {std::vector<std::string>{own, "Content-Type: text/plain"},
                                           std::vector<std::string>{"Content-Type:"}}) {
    auto untyped = post(port, "/v1/hotl/decisions", headers, "{}");
    EXPECT_EQ(untyped.status, 400) << untyped.body;
    EXPECT_NE(untyped.body.find("invalid request body: missing field `escalation_id`"), std::string::npos)
        << untyped.body;
  }
  auto untyped_policy = post(port, "/v1/hotl/policies", {own, "Content-Type: text/plain"}, R"({"scope":"s"})");
  EXPECT_EQ(untyped_policy.status, 415) << untyped_policy.body;
  // Webhooks check their own token; the origin check leaves them alone.
  auto hook = post(port, "/v1/scheduler/webhooks/r1", {evil, "Content-Type: application/json"}, "{}");
  EXPECT_NE(hook.status, 403) << hook.body;

  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
}

}  // namespace cross_site_test
