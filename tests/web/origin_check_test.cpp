/*
 * Checks which requests check_origin admits for a CORS origin policy and the endpoint a request
 * arrived on, and that origin_check_layer refuses before the handler while letting self-guarded
 * routes and requests without Origin through. arriving builds each request with the peer, local
 * address and port set as the server would, so cases differ only in method, Origin values, Host
 * and local endpoint. The first test is a table of cases against two policies; the second runs the
 * layer inside a Router.
 */
#include "web/origin_check.h"

#include <gtest/gtest.h>

#include <optional>

#include "web/router.h"
#include "web_fixture.h"

using namespace kestrune;
using testing_web::make_request;
using testing_web::run;

namespace {

// A request as the server hands it over: it came in on 127.0.0.1:7600
// unless the case says otherwise.
web::Request arriving(std::string method, std::vector<std::string> origins, std::optional<std::string> host,
                      std::string local_address = "127.0.0.1", uint16_t local_port = 7600) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Host comes first, then one Origin entry per element, so two elements make a repeated Origin
  // header.
  if (host) headers.emplace_back("Host", *host);
  for (auto& o : origins) headers.emplace_back("Origin", std::move(o));
  // Every case uses the same import path; the second test changes it for the webhook case.
  web::Request r = make_request(std::move(method), "/v1/memories/import", std::move(headers));
  // The peer is always loopback, so only the origin and local endpoint vary between cases.
  r.peer_address = "127.0.0.1";
  r.local_address = std::move(local_address);
  // An empty local address with port 0 models a request handled in-process without a connection.
  r.local_port = local_port;
  return r;
}

}  // namespace

TEST(OriginCheck, OnlyTrustedOriginsMayChangeData) {
  const web::CorsOriginPolicy loopback = web::CorsLoopbackOrigins{};
  const web::CorsOriginPolicy listed = web::cors_origin_policy_from_value(std::string("https://app.example"));
  // Names the same address and port arriving puts on the request by default.
  const std::optional<std::string> own_host = "127.0.0.1:7600";
  struct Case {
    const char* name;
    // Held by reference; both policies outlive the cases array.
    const web::CorsOriginPolicy& policy;
    web::Request request;
    bool admitted;
  };
  // By these rows, a page of the server's own admits on the request's local address and port or on
  // its Host header without regard to case, and a Host without a port matches only an origin
  // without one.
  const Case cases[] = {
      // The attack: a form or a simple fetch from another site.
      {"foreign POST", loopback, arriving("POST", {"http://evil.example"}, own_host), false},
      {"foreign PUT", loopback, arriving("PUT", {"http://evil.example"}, own_host), false},
      {"foreign PATCH", loopback, arriving("PATCH", {"http://evil.example"}, own_host), false},
      {"foreign DELETE", loopback, arriving("DELETE", {"https://evil.example"}, own_host), false},
      {"opaque origin", loopback, arriving("POST", {"null"}, own_host), false},
      {"a second origin", loopback, arriving("POST", {"http://localhost:3000", "http://localhost:3000"}, own_host),
       false},
      {"user part", listed, arriving("POST", {"http://x@127.0.0.1:7600"}, own_host), false},
      {"with a path", listed, arriving("POST", {"http://localhost:7600/"}, std::nullopt), false},
      {"own address, other port", listed, arriving("POST", {"http://127.0.0.1:7601"}, own_host), false},
      {"another loopback address", listed, arriving("POST", {"http://127.0.0.2:7600"}, std::nullopt), false},
      {"own port in-process (no connection)", listed, arriving("POST", {"http://localhost:7600"}, std::nullopt, "", 0),
       false},
      {"proxy host, other port", listed,
       arriving("POST", {"https://kestrune.example:8443"}, std::string("kestrune.example")), false},
      {"proxy host, foreign page", listed, arriving("POST", {"https://evil.example"}, std::string("kestrune.example")),
       false},
      // Reads and clients without Origin are never affected.
      {"no origin", listed, arriving("POST", {}, own_host), true},
      {"GET", listed, arriving("GET", {"http://evil.example"}, own_host), true},
      {"HEAD", listed, arriving("HEAD", {"http://evil.example"}, own_host), true},
      {"OPTIONS", listed, arriving("OPTIONS", {"http://evil.example"}, own_host), true},
      // Origins the CORS policy admits.
      {"loopback page by default", loopback, arriving("POST", {"http://localhost:3000"}, own_host), true},
      {"listed origin", listed, arriving("DELETE", {"https://app.example"}, own_host), true},
      // The server's own pages.
      {"own origin by address", listed, arriving("POST", {"http://127.0.0.1:7600"}, std::nullopt), true},
      {"own origin as localhost", listed, arriving("POST", {"http://LocalHost:7600"}, own_host), true},
      {"own LAN address", listed, arriving("POST", {"http://192.168.1.5:7600"}, std::nullopt, "192.168.1.5", 7600),
       true},
      {"own IPv6 address", listed, arriving("POST", {"http://[::1]:7600"}, std::nullopt, "::1", 7600), true},
      {"origin names the Host", listed, arriving("POST", {"https://kestrune.example"}, std::string("Kestrune.Example")),
       true},
      {"origin names the Host and port", listed,
       arriving("POST", {"http://kestrune.example:8080"}, std::string("kestrune.example:8080")), true},
  };
  // The case name is printed when a verdict differs.
  for (const auto& c : cases) {
    EXPECT_EQ(web::check_origin(c.request, c.policy) == web::OriginVerdict::Admitted, c.admitted) << c.name;
  }
}

namespace {

// A body of "changed" shows the handler ran.
async::Task<web::Response> changed(web::Request) { co_return web::Response::text(200, "changed"); }

}  // namespace

TEST(OriginCheck, RefusesBeforeTheHandlerAndPassesSelfGuardedRoutes) {
  web::Router router;
  router.route("/v1/memories/import", web::MethodRouter().post(&changed));
  // self_guarded marks this route so the guard layer skips it.
  router.route("/v1/scheduler/webhooks/{id}", web::MethodRouter().post(&changed).self_guarded());
  // Added after both routes, so it covers each route that is not self-guarded.
  router.guard_layer(web::origin_check_layer(web::CorsLoopbackOrigins{}));

  auto refused = run(router.handle(arriving("POST", {"http://evil.example"}, "127.0.0.1:7600")));
  EXPECT_EQ(refused.status, 403);
  // The refusal carries an explanatory body, not just the 403.
  EXPECT_NE(refused.body.find("cross-site request refused"), std::string::npos) << refused.body;

  auto hook = arriving("POST", {"http://evil.example"}, "127.0.0.1:7600");
  // The path is changed after building, so this request keeps the same foreign Origin.
  hook.path = "/v1/scheduler/webhooks/r1";
  EXPECT_EQ(run(router.handle(std::move(hook))).body, "changed");
  // Without Origin the guard lets the request through to the handler.
  EXPECT_EQ(run(router.handle(arriving("POST", {}, "127.0.0.1:7600"))).body, "changed");
}
