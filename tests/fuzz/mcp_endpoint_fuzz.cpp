// The MCP endpoint (POST /v1/mcp/serve) with the input as the body of one
// request: byte 0 chooses whether the answer may be an event stream,
// whether the request carries the id of an open session, and the content
// type; the rest is the body. Every answer must be an HTTP status, never an
// escaped error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/services/mcp_serve.h"
#include "fuzz_api.h"
#include "fuzz_check.h"

using namespace kestrune;

namespace {

web::Request post(std::string body) {
  web::Request r;
  r.method = "POST";
  r.path = "/v1/mcp/serve";
  r.headers.add("Host", "127.0.0.1:7600");
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

const web::Router& router() {
  static const web::Router r = api::mcp_serve_router(api::McpServeServices{});
  return r;
}

// A session opened once, for the inputs that name one.
const std::string& session_id() {
  static const std::string id = [] {
    web::Response res = fuzz_run(fuzz_answer(
        router(), post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                       R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})")));
    auto header = res.headers.get(api::kMcpSessionHeader);
    fuzz_check(header.has_value(), "initialize opened no session");
    return std::string(*header);
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  web::Request r = post(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  r.headers.add("Accept", flags & 1 ? "application/json, text/event-stream" : "application/json");
  if (flags & 2) r.headers.add(std::string(api::kMcpSessionHeader), session_id());
  if (flags & 4) r.headers.set("Content-Type", "text/plain");
  web::Response response = fuzz_run(fuzz_answer(router(), std::move(r)));
  fuzz_check(response.status >= 100 && response.status <= 599, "answer without a valid status");
  return 0;
}
