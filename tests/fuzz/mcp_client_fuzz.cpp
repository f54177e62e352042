// The MCP client against a server whose messages are the input, one per
// line: the JSON-RPC connection reads them all (answers to its requests by
// id, requests and notifications of the server, anything malformed), while
// the client runs its handshake (request id 0), lists the tools (id 1, and
// on for more pages) and calls one (the next id). Every failure must be the
// client's own error. The same bytes also go through the stdio line
// framing, and each line through the client's mappings of listed tools and
// call results.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <span>
#include <string_view>

#include "agent/tool_source.h"
#include "fuzz_async.h"
#include "fuzz_check.h"
#include "jsonrpc/connection.h"
#include "jsonrpc/transport.h"
#include "mcp/stdio_client.h"
#include "scripted_transport.h"

using namespace kestrune;

namespace {

asio::awaitable<void> talk(std::string_view text) {
  std::shared_ptr<mcp::McpSession> session;
  try {
    session = co_await mcp::open_session(std::make_unique<ScriptedTransport>(text), std::nullopt);
  } catch (const agent::McpError&) {
    co_return;
  }
  mcp::StdioMcpClient client(session, true);
  try {
    (void)co_await client.connect();
  } catch (const agent::McpError&) {
  }
  try {
    (void)co_await client.list_tools();
  } catch (const agent::McpError&) {
  }
  try {
    (void)co_await client.call_tool("lookup", types::Json::object());
  } catch (const agent::McpError&) {
  }
}

// The bytes in reads of at most 13, for the line framing of the stdio
// transport.
class Bytes final : public async::ByteReader {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  asio::awaitable<size_t> read_some(std::span<char> buffer) override {
    size_t n = std::min({buffer.size(), bytes_.size(), size_t{13}});
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view bytes_;
};

class Sink final : public async::ByteWriter {
 public:
  asio::awaitable<void> write_all(std::string) override { co_return; }
  void close() override {}
};

// Every message the line framing finds, with a small size limit.
asio::awaitable<void> frame(std::string_view text) {
  auto transport = jsonrpc::ndjson_transport(std::make_unique<Bytes>(text), std::make_unique<Sink>(), 256);
  try {
    while (co_await transport->read_message()) {
    }
  } catch (const jsonrpc::TransportError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_run(talk(text));
  fuzz_run(frame(text));
  // The pure mappings, on every line that is JSON.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    try {
      types::Json v = types::parse_json(line);
      try {
        (void)mcp::tool_descriptor_from_listing(v, false);
      } catch (const std::invalid_argument&) {
      }
      try {
        (void)mcp::call_result_from_answer(v);
      } catch (const std::invalid_argument&) {
      }
    } catch (const types::JsonError&) {
    }
  }
  return 0;
}
