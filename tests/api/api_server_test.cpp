// The API's router served over the wire: authentication, CORS, body limits,
// keep-alive and the Host check as a client meets them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "api/routes.h"
#include "api_fixture.h"
#include "storage/scoped_fixtures.h"
#include "web/host_check.h"
#include "web/live_server.h"

using namespace kestrune;
using testing_web::curl;
using testing_web::LiveServer;
using testing_web::RawClient;

namespace {

// Holds one session, s1, owned by "owner", and sets Basic owner auth with owner/pw, so the API
// routes demand those credentials.
api::AppState state_with_session() {
  auto sessions = std::make_shared<testing_api::MemorySessions>();
  storage::SessionRecord s;
  s.id = "s1";
  s.user_id = "owner";
  sessions->put(s);
  api::AppState st = testing_api::test_state(sessions);
  st.owner_auth = std::make_shared<web::BasicOwnerAuth>("owner", "pw");
  return st;
}

// A file of `size` bytes of JSON (one long string) in `dir`, for upload tests.
std::string json_file(const storage::testing::TempDir& dir, size_t size, const std::string& name) {
  // The file holds a quoted run of size-2 letters, so it is exactly size bytes long and still
  // valid JSON.
  std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  out << "\"" << std::string(size - 2, 'a') << "\"";
  return path;
}

}  // namespace

TEST(ApiServer, ServesTheApiRouterOverCurl) {
  testing_web::LogCapture logs("error");
  LiveServer server(api::build_api_router(state_with_session()));
  auto url = [&](const char* path) { return server.url(path); };
  const std::vector<std::string> owner{"-u", "owner:pw"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Without credentials the reply is 401 with an empty body and a Basic challenge naming the
  // realm.
  auto anonymous = curl({url("/v1/sessions/s1/status")});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.header("www-authenticate"), "Basic realm=\"kestrune\"");
  EXPECT_EQ(anonymous.body, "");

  auto basic = curl(with(owner, {url("/v1/sessions/s1/status")}));
  EXPECT_EQ(basic.status, 200);
  EXPECT_EQ(basic.body, R"({"in_flight":false})");
  // A Bearer header carrying the token shown is accepted like the Basic credentials.
  auto bearer = curl({"-H", "Authorization: Bearer b3duZXI6cHc=", url("/v1/sessions/s1/status")});
  EXPECT_EQ(bearer.status, 200);

  // An unsupported method gets 405, with Allow listing the methods that path serves.
  auto put = curl(with(owner, {"-X", "PUT", url("/v1/sessions")}));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "GET,HEAD,POST");

  // HEAD reports the 2-byte length of the GET body "ok" but sends no body; /healthz needs no
  // credentials.
  auto head = curl({"-I", url("/healthz")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "2");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(curl({url("/healthz")}).body, "ok");

  // The CORS preflight succeeds without credentials and echoes the request's origin.
  auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:3000", "-H",
                         "Access-Control-Request-Method: POST", url("/v1/hotl/decisions")});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");

  // An unknown path gets 404 with an empty body, and gets 404 rather than 401 even without
  // credentials.
  for (const auto& creds : {std::vector<std::string>{}, owner}) {
    auto unknown = curl(with(creds, {url("/v1/x")}));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");
  }

  storage::testing::TempDir uploads;
  // 3 << 20 is 3 MiB and 9 << 20 is 9 MiB. /v1/memories refuses 3 MiB with 413. Import accepts 3
  // MiB and reaches its 503 for the missing memory store, but refuses 9 MiB, so import allows a
  // larger body.
  const std::string three = json_file(uploads, 3 << 20, "three.json");
  const std::string nine = json_file(uploads, 9 << 20, "nine.json");
  const std::vector<std::string> json_post{"-H", "Content-Type: application/json", "--data-binary"};
  EXPECT_EQ(curl(with(owner, with(json_post, {"@" + three, url("/v1/memories")}))).status, 413);
  EXPECT_EQ(curl(with(owner, with(json_post, {"@" + three, url("/v1/memories/import")}))).status, 503);
  EXPECT_EQ(curl(with(owner, with(json_post, {"@" + nine, url("/v1/memories/import")}))).status, 413);
  // Without credentials the body is never read: authentication answers first.
  EXPECT_EQ(curl(with(json_post, {"@" + three, url("/v1/memories")})).status, 401);

  // With no memory store configured, export answers 503 and names the missing store.
  auto exported = curl(with(owner, {url("/v1/memories/export")}));
  EXPECT_EQ(exported.status, 503);
  EXPECT_NE(exported.body.find("memory_store not configured"), std::string::npos);
  // recall does not take GET.
  EXPECT_EQ(curl(with(owner, {url("/v1/memories/recall")})).status, 405);

  // curl's --data-binary without a Content-Type header sends application/x-www-form-urlencoded,
  // which the JSON route refuses with 415.
  auto untyped = curl(with(owner, {"--data-binary", "{}", url("/v1/memories")}));
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
}

TEST(ApiServer, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  testing_web::LogCapture logs("error");
  LiveServer server(api::build_api_router(state_with_session()));
  RawClient client(server.port());
  // Both requests go out in one write, and the server must answer them in order on the same
  // connection.
  client.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto first = client.read_response();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ok");
  // The second reply answers HEAD, so its content-length of 2 is not followed by body bytes.
  auto second = client.read_response(true);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("content-length"), "2");
  // A client that asks to close gets Connection: close echoed, and the server then closes the
  // socket.
  client.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto third = client.read_response();
  EXPECT_EQ(third.body, "ok");
  EXPECT_EQ(third.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(ApiServer, OversizedBodyIsRefusedAndTheConnectionCloses) {
  testing_web::LogCapture logs("error");
  api::AppState st = state_with_session();
  // Without owner auth the request reaches the body limit instead of stopping at 401.
  st.owner_auth.reset();
  LiveServer server(api::build_api_router(st));
  RawClient client(server.port());
  // Declared larger than the limit: answered without the body being read.
  client.send(
      "POST /v1/memories HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 3145728\r\n\r\n{\"partial");
  // 3145728 is 3 << 20, the 3 MiB that /v1/memories refused above. Only a fragment of the body was
  // sent, yet the 413 arrives and the connection is closed.
  auto reply = client.read_response();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());

  // Chunked bodies are counted as they arrive.
  RawClient chunked(server.port());
  std::string big(1 << 20, 'a');
  std::string request =
      "POST /v1/memories HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  // The chunk-size line is hex, so 1 << 20 prints as 100000.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", big.size());
  // Three 1 MiB chunks add up to 3 MiB, the same total that was refused with a declared length.
  for (int i = 0; i < 3; ++i) request += size_line + big + "\r\n";
  request += "0\r\n\r\n";
  chunked.send(request);
  EXPECT_EQ(chunked.read_response().status, 413);
}

TEST(ApiServer, HostCheckRefusesOtherHosts) {
  api::AppState st = state_with_session();
  st.owner_auth.reset();
  testing_web::LogCapture logs("error");
  web::Router router = api::build_api_router(st);
  router.guard_layer(web::host_check_layer(std::string("127.0.0.1")));
  LiveServer server(std::move(router));
  struct Case {
    const char* name;
    std::string host_lines;
    int status;
  };
  // Loopback names pass regardless of case or port, including [::1] and any 127.x.x.x address.
  // Other hosts get 403, even one that starts with "localhost.". A missing, empty or repeated Host
  // header gets 400.
  const Case cases[] = {
      {"localhost", "Host: localhost:7600\r\n", 200},
      {"upper case", "Host: LOCALHOST:7600\r\n", 200},
      {"IPv6 loopback", "Host: [::1]:7600\r\n", 200},
      {"127/8", "Host: 127.8.9.10\r\n", 200},
      {"other host", "Host: evil.example\r\n", 403},
      {"rebinding name", "Host: localhost.evil.example\r\n", 403},
      {"missing", "", 400},
      {"empty", "Host: \r\n", 400},
      {"twice", "Host: localhost\r\nHost: localhost\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send("GET /healthz HTTP/1.1\r\n" + c.host_lines + "\r\n");
    EXPECT_EQ(client.read_response().status, c.status);
  }
  // The self-guarded webhooks are not subject to it.
  RawClient hook(server.port());
  hook.send(
      "POST /v1/scheduler/webhooks/r1 HTTP/1.1\r\nHost: hooks.example\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}");
  // A foreign Host on the webhook route gets 503, not 403, so the host check is not applied there.
  EXPECT_EQ(hook.read_response().status, 503);
}
