// The ACP agent loop with the input as its standard input: every line a
// message of the editor (requests, notifications, answers to the agent's
// own requests, anything malformed). Sessions are numbered "acp-0", ...,
// so prompts can reach a delegate that streams an update and asks the
// editor for a file (request ids "kestrune-0", ...). The loop must end when
// the input does, without an error other than its own I/O error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "acp/content_block.h"
#include "acp/server.h"
#include "fuzz_async.h"
#include "fuzz_check.h"
#include "scripted_transport.h"

using namespace kestrune;

namespace {

// Standard input: the peer's lines, each handed out in reads of at most 61
// bytes, so lines arrive in pieces too.
class Input final : public async::ByteReader {
 public:
  explicit Input(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}
  asio::awaitable<size_t> read_some(std::span<char> buffer) override {
    if (pending_.empty()) {
      std::optional<std::string> line = co_await peer_->next_line();
      if (!line) co_return 0;
      pending_ = std::move(*line) + "\n";
    }
    size_t n = std::min({buffer.size(), pending_.size(), size_t{61}});
    std::copy_n(pending_.data(), n, buffer.data());
    pending_.erase(0, n);
    co_return n;
  }

 private:
  std::shared_ptr<ScriptedPeer> peer_;
  std::string pending_;
};

class Output final : public async::ByteWriter {
 public:
  explicit Output(std::shared_ptr<ScriptedPeer> peer) : peer_(std::move(peer)) {}
  asio::awaitable<void> write_all(std::string bytes) override {
    peer_->written(bytes);
    co_return;
  }
  void close() override {}

 private:
  std::shared_ptr<ScriptedPeer> peer_;
};

class Delegate final : public acp::AcpDelegate {
 public:
  asio::awaitable<acp::PromptStopReason> prompt(std::string session_id, std::string prompt_text,
                                                acp::UpdateSender updates, async::CancellationToken cancel) override {
    acp::SessionUpdate update = acp::AgentMessageChunk{{acp::text_block(prompt_text), std::nullopt, std::nullopt}};
    co_await updates.send(std::move(update));
    if (client_) {
      types::Json params = types::Json::object();
      params["sessionId"] = session_id;
      params["path"] = "/tmp/x";
      try {
        (void)co_await client_->request("fs/read_text_file", std::move(params));
      } catch (const acp::AcpClientError&) {
      }
    }
    co_return cancel.is_cancelled() ? acp::PromptStopReason::Cancelled : acp::PromptStopReason::EndTurn;
  }
  void attach_client(std::shared_ptr<acp::AcpClient> client) override { client_ = std::move(client); }

 private:
  std::shared_ptr<acp::AcpClient> client_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peer = std::make_shared<ScriptedPeer>(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    fuzz_run(acp::run_acp_server(std::make_unique<Input>(peer), std::make_unique<Output>(peer),
                                 std::make_shared<Delegate>()));
  } catch (const acp::AcpIoError&) {
    // A line that is not UTF-8 ends the loop so.
  }
  return 0;
}
