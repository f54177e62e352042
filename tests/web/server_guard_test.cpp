// Owner authentication over the wire: refusals come on a request's head,
// before its body is read, and failed guesses are counted per client
// address across connections.
#include <gtest/gtest.h>

#include <atomic>

#include "live_server.h"
#include "types/base64.h"
#include "web/auth.h"
#include "web/router.h"
#include "web_fixture.h"

using namespace kestrune;
using testing_web::LiveServer;
using testing_web::RawClient;

namespace server_guard_test {

std::string basic(const std::string& user_and_password) {
  return "Basic " +
         types::encode_base64(user_and_password, types::Base64Alphabet::Standard, types::Base64Padding::Canonical);
}

async::Task<web::Response> count_and_echo(std::shared_ptr<std::atomic<int>> calls, web::Request r) {
  ++*calls;
  co_return web::Response::text(200, r.body);
}

// POST /v1/upload (bodies up to 8 MiB) echoes its body and counts its calls.
web::Router upload_router(std::shared_ptr<std::atomic<int>> calls) {
  web::Router router;
  router.route("/v1/upload", web::MethodRouter()
                                 .post([calls](web::Request r) { return count_and_echo(calls, std::move(r)); })
                                 .body_limit(8 << 20));
  return router;
}

TEST(GuardedRoutesOnTheWire, RefusedOnTheHeadAndClosedWithoutReadingTheBody) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  web::Router router = upload_router(calls);
  web::guard_with_owner_auth(router, std::make_shared<web::BasicOwnerAuth>("owner", "pw"));
  LiveServer server(std::move(router));

  // A large body within the route's limit, announced and never sent: the
  // answer does not wait for it.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(*expect ? "with 100-continue" : "body announced");
    RawClient client(server.port());
    client.send(std::string("POST /v1/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n") +
                expect + "Content-Length: 8000000\r\n\r\n");
    auto reply = client.read_response();
    EXPECT_EQ(reply.status, 401);  // and no "100 Continue" before it
    EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"kestrune\"");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(calls->load(), 0);

  // With the owner's credentials the same request is read and handled
  // once, and the connection stays open.
  RawClient owner(server.port());
  const std::string head = "POST /v1/upload HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + basic("owner:pw") +
                           "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n";
  owner.send(head + "\"hello\"");
  auto first = owner.read_response();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "\"hello\"");
  owner.send(head + "\"again\"");
  EXPECT_EQ(owner.read_response().body, "\"again\"");
  EXPECT_EQ(calls->load(), 2);
}

TEST(GuardedRoutesOnTheWire, ParallelConnectionsOfOneAddressShareTheFailureBudget) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  web::Router router = upload_router(calls);
  auto budget = std::make_shared<web::AuthFailureBudget>(&std::chrono::steady_clock::now, 2);
  router.route_layer(web::require_owner_auth(
      std::make_shared<web::BasicOwnerAuth>("owner", "pw"), std::make_shared<web::AuthFailureThrottle>(),
      [](std::chrono::milliseconds) -> async::Task<void> { co_return; }, budget));
  router.check_before_body();
  LiveServer server(std::move(router));

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
  std::vector<int> statuses;
  std::string retry_after;
  for (auto& c : clients) {
    c->send("POST /v1/upload HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + basic("owner:guess") +
            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    auto reply = c->read_response();
    statuses.push_back(reply.status);
    if (reply.status == 429) retry_after = reply.header("retry-after");
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 401, 429}));
  EXPECT_FALSE(retry_after.empty());
  EXPECT_LE(std::stoi(retry_after), 60);
  EXPECT_EQ(calls->load(), 0);
}

}  // namespace server_guard_test
