/*
 * Tests the cross-origin pieces: the check that an Origin names this machine, and the origin
 * policy parsed from a raw setting value and applied by cors_admits. It also tests the router
 * layer that answers preflight OPTIONS requests itself and adds Access-Control-Allow-Origin and
 * Vary to other responses.
 */
#include "web/cors.h"

#include <gtest/gtest.h>

#include "web/router.h"
#include "web_fixture.h"

using namespace kestrune;
using testing_web::header;
using testing_web::make_request;
using testing_web::run;

TEST(LoopbackOrigin, AdmitsThisMachineOnly) {
  struct Case {
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"https://LocalHost", true},
      {"localhost", true},
      {"http://127.0.0.1", true},
      {"http://127.1.2.3:8080", true},
      {"http://[::1]:5173", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"ws://localhost/path?x", true},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://0.0.0.0", false},
      {"null", false},
      {"http://user@localhost", false},
      {"http://127.000.0.1", false},
      {"http://127.0.0.1\x01", false},
      {"http://l\xC3\xB6"
       "calhost",
       false},
      {"http://192.168.1.2", false},
      {"http://[::1", true},  // no closing bracket: the rest is the host
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::is_loopback_origin(c.origin), c.admitted) << c.origin;
  }
}

// An unset, blank or non-UTF-8 value falls back to the loopback policy. Otherwise the
// comma-separated entries are trimmed and matched exactly, case and trailing slash included. A
// list whose pieces are all invalid admits nothing rather than falling back. "*" is an ordinary
// literal origin, and its warning is logged once across all the rows.
TEST(CorsOriginPolicy, ChosenFromTheVariable) {
  testing_web::LogCapture logs("warn");
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    std::vector<std::string> admitted;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"unset", std::nullopt, {"http://localhost:3000", "http://127.0.0.1"}, {"https://app.example"}},
      {"blank", "   \t ", {"http://localhost:3000"}, {"https://app.example"}},
      {"not UTF-8", std::string("https://a.example,\xff"), {"http://localhost"}, {"https://a.example"}},
      {"two origins",
       " https://a.example , https://b.example:8443 ",
       {"https://a.example", "https://b.example:8443"},
       {"https://A.example", "https://a.example/", "http://localhost:3000"}},
      {"trailing slash listed", "https://a.example/", {"https://a.example/"}, {"https://a.example"}},
      {"only invalid pieces", std::string("a\x01,b\x7f"), {}, {"http://localhost", "a\x01"}},
      {"star is literal", "*", {"*"}, {"https://a.example", "http://localhost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = web::cors_origin_policy_from_value(c.raw);
    for (const auto& o : c.admitted) EXPECT_TRUE(web::cors_admits(policy, o)) << o;
    for (const auto& o : c.refused) EXPECT_FALSE(web::cors_admits(policy, o)) << o;
  }
  EXPECT_EQ(logs.count("KESTRUNE_CORS_ALLOWED_ORIGINS holds \"*\""), 1u);
}

namespace {

// Sets its own Vary header so the test can see that the layer appends to the handler's Vary
// instead of replacing it.
async::Task<web::Response> teapot(web::Request) {
  web::Response r = web::Response::text(418, "tea");
  r.headers.add("vary", "accept");
  co_return r;
}

}  // namespace

// A preflight's Allow-Origin echoes the request's Origin, and the preflight carries neither a
// credentials header nor a max-age header.
TEST(CorsLayer, AnswersOptionsAndMarksOtherResponses) {
  web::Router router;
  router.route("/v1/hotl/decisions", web::MethodRouter().post(&teapot));
  router.layer(web::cors_layer(web::CorsLoopbackOrigins{}));
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";

  // Preflight from an admitted origin: answered by the layer, never the handler.
  auto pre = run(
      router.handle(make_request("OPTIONS", "/v1/hotl/decisions",
                                 {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}})));
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(header(pre, "access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(header(pre, "access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(header(pre, "access-control-allow-headers"), "*");
  EXPECT_EQ(header(pre, "vary"), vary);
  EXPECT_FALSE(pre.headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(pre.headers.contains("access-control-max-age"));

  // OPTIONS on a path no route serves is answered the same way.
  auto unmatched = run(router.handle(make_request("OPTIONS", "/nowhere", {{"Origin", "http://evil.example"}})));
  EXPECT_EQ(unmatched.status, 200);
  // A foreign origin still gets the 200, only without Allow-Origin.
  EXPECT_FALSE(unmatched.headers.contains("access-control-allow-origin"));

  // Other requests are served; only an admitted origin gets Allow-Origin; Vary is added to the handler's.
  auto admitted = run(router.handle(make_request("POST", "/v1/hotl/decisions", {{"Origin", "http://127.0.0.1"}})));
  EXPECT_EQ(admitted.status, 418);
  EXPECT_EQ(header(admitted, "access-control-allow-origin"), "http://127.0.0.1");
  // get_all shows two separate Vary headers: the handler's first, then the layer's.
  EXPECT_EQ(admitted.headers.get_all("vary"), (std::vector<std::string_view>{"accept", vary}));
  auto foreign = run(router.handle(make_request("POST", "/v1/hotl/decisions", {{"Origin", "https://evil.example"}})));
  EXPECT_EQ(foreign.status, 418);
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-origin"));
  // Without an Origin header the layer adds nothing, not even Vary.
  auto none = run(router.handle(make_request("POST", "/v1/hotl/decisions")));
  EXPECT_EQ(header(none, "vary"), "accept");
  EXPECT_FALSE(none.headers.contains("access-control-allow-origin"));
}
