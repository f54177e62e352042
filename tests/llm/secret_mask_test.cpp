// A backend's credentials never come back in its error texts, whether the
// call fails or the reply carries an error item.
#include "llm/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/runtime.h"
#include "llm/drain.h"

namespace kestrune::llm {
namespace {

using testing::drain;

TEST(MaskSecrets, OwnCredentialsThenRecognisedShapes) {
  // Listed secrets shorter than eight bytes are never masked.
  const std::vector<std::string> secrets = {"Plain-Key-8f3k2q", "Plain-Key-8f3k2q-longer", "short7x", ""};
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"key quoted in a JSON body", R"({"error":"Incorrect API key provided: Plain-Key-8f3k2q."})",
       R"({"error":"Incorrect API key provided: [redacted-token]."})"},
      {"every occurrence, adjacent ones too", "Plain-Key-8f3k2qPlain-Key-8f3k2q and Plain-Key-8f3k2q",
       "[redacted-token][redacted-token] and [redacted-token]"},
      {"a key that contains another is masked whole", "got Plain-Key-8f3k2q-longer", "got [redacted-token]"},
      {"a key shorter than eight bytes is left alone", "unknown short7x", "unknown short7x"},
      {"shapes the redaction knows, addresses kept",
       "bearer abc.def, sk-" + std::string(24, 'z') + " from 10.0.0.1 for bob@example.com",
       "Bearer [redacted-token], [redacted-token] from 10.0.0.1 for bob@example.com"},
      {"nothing to mask", "status 401 Unauthorized: ", "status 401 Unauthorized: "},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.input, secrets), c.expected) << c.name;
}

// Replays one failure of the call, or a reply with the given items.
class ScriptedBackend final : public LlmBackend {
 public:
  // When set, stream_chat throws this before any stream exists. Otherwise it replays items in
  // order, error items included.
  std::optional<LlmError> call_failure;
  std::vector<ChatItem> items;

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest) override {
    if (call_failure) throw *call_failure;
    co_return make_chat_stream(items);
  }
  std::string_view backend_name() const override { return "scripted"; }
};

class MaskingBackendTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  const std::string key = "Plain-Key-8f3k2q";

  // Any exception thrown by stream_chat propagates out of rt.run to the caller.
  std::vector<ChatItem> ask(std::shared_ptr<LlmBackend> backend) {
    return rt.run([](std::shared_ptr<LlmBackend> b) -> asio::awaitable<std::vector<ChatItem>> {
      auto stream = co_await b->stream_chat(ChatRequest{});
      co_return co_await drain(*stream);
    }(std::move(backend)));
  }
};

// The masked error must still compare equal to a provider error with only the key replaced, so
// masking keeps the error kind. backend_name passes through from the inner backend unchanged.
TEST_F(MaskingBackendTest, FailedCallKeepsItsKindAndLosesTheKey) {
  auto inner = std::make_shared<ScriptedBackend>();
  inner->call_failure = LlmError::provider("status 401 Unauthorized: invalid key " + key);
  auto backend = mask_backend_secrets(inner, {key});
  EXPECT_EQ(backend->backend_name(), "scripted");
  try {
    ask(backend);
    ADD_FAILURE() << "the call did not fail";
  } catch (const LlmError& e) {
    EXPECT_EQ(e, LlmError::provider("status 401 Unauthorized: invalid key [redacted-token]"));
  }
}

// Only LlmError items are rewritten. Chunks, even one containing the key, come through unchanged
// and in their original order.
TEST_F(MaskingBackendTest, ReplyErrorItemsAreMaskedAndChunksPassUnchanged) {
  auto inner = std::make_shared<ScriptedBackend>();
  ChatChunk chunk;
  chunk.delta = "the model may say " + key;  // the reply is the model's, not an error text
  inner->items = {chunk, LlmError::network("reset while reading ?key=" + key), ChatChunk{}};
  auto items = ask(mask_backend_secrets(inner, {key}));
  EXPECT_EQ(items, (std::vector<ChatItem>{chunk, LlmError::network("reset while reading ?key=[redacted-token]"),
                                          ChatChunk{}}));
}

}  // namespace
}  // namespace kestrune::llm
