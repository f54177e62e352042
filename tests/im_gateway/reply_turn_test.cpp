// The reply turn: snapshot, turn, extend, send, and its one log line.
#include <gtest/gtest.h>

#include <memory>

#include "agent_loop/support.h"
#include "api/app_state.h"
#include "gateway_support.h"
#include "im_gateway/history.h"
#include "im_gateway/router.h"

using namespace kestrune;
using namespace kestrune::im_gateway;
using namespace kestrune::im_gateway::testing;

namespace {

// Records what the turns asked the model, and the history calls.
class RecordingHistory final : public ImHistoryStore {
 public:
  // Returned by every snapshot and appended to by every extend, so after a turn it holds the old
  // history followed by the turn's messages.
  std::vector<types::Message> stored;
  // When set, snapshot or extend throws ImHistoryError with this text before touching stored.
  std::optional<std::string> fail_snapshot;
  std::optional<std::string> fail_extend;
  // One "provider|tenant|user|conversation" entry per snapshot call, to check how the router
  // builds the history key from the inbound message.
  std::vector<std::string> keys;

  async::Task<std::vector<types::Message>> snapshot_im_history(const ImConversationKey& key) override {
    keys.push_back(key.provider + "|" + key.tenant_external_id + "|" + key.user_external_id + "|" +
                   key.conversation_id);
    if (fail_snapshot) throw ImHistoryError(*fail_snapshot);
    co_return stored;
  }
  async::Task<void> extend_im_history(const ImConversationKey&, std::vector<types::Message> messages) override {
    if (fail_extend) throw ImHistoryError(*fail_extend);
    for (auto& m : messages) stored.push_back(std::move(m));
    co_return;
  }
};

// Router state over an empty toolbox and model "mock", a fresh EventDedup each call, and null for
// the app state's first two arguments.
ImRouterState reply_state(std::shared_ptr<llm::LlmBackend> llm, std::shared_ptr<FakeProvider> provider,
                          std::shared_ptr<ImHistoryStore> history) {
  auto toolbox = std::make_shared<const agent::Toolbox>();
  agent::AgentConfig config("mock", llm, toolbox);
  api::AppState app(nullptr, nullptr, llm, toolbox, config);
  return ImRouterState{app, std::move(provider), std::move(history), std::make_shared<EventDedup>()};
}

// Provider "wecom", user "u1", tenant "corp1", the conversation id the reply goes to, the text,
// and event id "e1".
InboundMessage wecom_message(std::string text) {
  return InboundMessage{"wecom", "u1", "corp1", "wecom:corp1|u1", std::move(text), "e1"};
}

}  // namespace

TEST(ImReplyTurn, RepliesAppendTheTurnAndLogTheByteLength) {
  auto recorder = std::make_shared<agent::testing::RecordingBackend>(
      agent::testing::script({agent::testing::text_turn("你好吗")}));
  auto provider = std::make_shared<FakeProvider>("wecom");
  auto history = std::make_shared<RecordingHistory>();
  history->stored = {types::Message::user("earlier"), types::Message::assistant("answer")};
  agent::testing::LogCapture logs("info");
  run_on_runtime(run_im_reply_turn(reply_state(recorder, provider, history), wecom_message("hi")));

  ASSERT_EQ(provider->sent().size(), 1u);
  EXPECT_EQ(provider->sent()[0].conversation_id, "wecom:corp1|u1");
  EXPECT_EQ(provider->sent()[0].text, "你好吗");
  // len counts bytes: "你好吗" is three CJK characters of three UTF-8 bytes each, so 9.
  EXPECT_TRUE(logs.contains("kestrune_im_gateway::router: im reply sent provider=wecom chat_id=wecom:corp1|u1 len=9"));
  // Exactly one snapshot, keyed by provider, tenant corp1, user u1 and the full conversation id.
  EXPECT_EQ(history->keys, (std::vector<std::string>{"wecom|corp1|u1|wecom:corp1|u1"}));
  // The model saw the history, then the new message.
  auto asked = recorder->requests().at(0).messages;
  ASSERT_GE(asked.size(), 3u);
  // History [earlier, answer] is followed by the new user message, so "earlier" sits third from
  // the end; anything the agent puts first stays ahead of it.
  EXPECT_EQ(asked[asked.size() - 3].content, "earlier");
  EXPECT_EQ(asked.back().content, "hi");
  // The extend appended the new user message and the reply after the two earlier messages, giving
  // four.
  ASSERT_EQ(history->stored.size(), 4u);
  EXPECT_EQ(history->stored[2], types::Message::user("hi"));
  EXPECT_EQ(history->stored[3].content, "你好吗");

  // A turn without model text answers the fixed text (19 bytes).
  auto silent = agent::testing::script({agent::testing::text_turn("")});
  run_on_runtime(
      run_im_reply_turn(reply_state(silent, provider, std::make_shared<RecordingHistory>()), wecom_message("again")));
  // The second turn uses a new, empty history but the same provider, so the provider's send count
  // reaches 2.
  ASSERT_EQ(provider->sent().size(), 2u);
  EXPECT_EQ(provider->sent()[1].text, "(no reply produced)");
  // "(no reply produced)" is 19 ASCII bytes, hence len=19.
  EXPECT_TRUE(logs.contains("im reply sent provider=wecom chat_id=wecom:corp1|u1 len=19"));
}

TEST(ImReplyTurn, EachFailingStepIsLoggedAndStopsWhatFollows) {
  struct Case {
    std::string what;
    bool failing_model = false;
    std::optional<std::string> snapshot_error, extend_error;
    std::optional<ImError> send_error;
    std::string err;
    size_t stored;  // messages in the history afterwards
    size_t sends;
  };
  // Each case fails one step. Router-side failures appear as Transport errors prefixed with the
  // step ("history snapshot: ", "agent: ", "history extend: "); a send error passes through
  // unchanged with chat_id appended. err is matched as a substring, so the agent case checks only
  // the start of its text.
  const std::vector<Case> cases = {
      {"snapshot", false, "database error: gone", {}, {}, R"x(err="Transport(\"history snapshot: database error: gone\")")x", 0,
       0},
      {"agent", true, {}, {}, {}, R"x(err="Transport(\"agent: agent: llm backend error: )x", 0, 0},
      {"extend", false, {}, "database error: full", {}, R"x(err="Transport(\"history extend: database error: full\")")x", 0,
       0},
      {"send", false, {}, {}, ImError::transport("wecom send error errcode=42001"),
       R"x(err="Transport(\"wecom send error errcode=42001\")" chat_id=wecom:corp1|u1)x", 2, 1},
  };
  // Only the send case stores anything: extend ran before the failing send, leaving "hi" and "ok",
  // and one attempted reply is expected in sent(). The extend case stores nothing because the fake
  // throws before appending.
  for (const auto& c : cases) {
    std::shared_ptr<llm::LlmBackend> llm =
        c.failing_model ? std::shared_ptr<llm::LlmBackend>(std::make_shared<agent::testing::FailingBackend>(true))
                        : agent::testing::script({agent::testing::text_turn("ok")});
    auto provider = std::make_shared<FakeProvider>("wecom");
    provider->send_error = c.send_error;
    auto history = std::make_shared<RecordingHistory>();
    history->fail_snapshot = c.snapshot_error;
    history->fail_extend = c.extend_error;
    // A fresh capture per case, so one case's lines cannot satisfy another's checks.
    agent::testing::LogCapture logs("info");
    run_on_runtime(run_im_reply_turn(reply_state(llm, provider, history), wecom_message("hi")));
    EXPECT_TRUE(logs.contains("kestrune_im_gateway::router: im reply failed provider=wecom " + c.err)) << c.what;
    EXPECT_FALSE(logs.contains("im reply sent")) << c.what;
    EXPECT_EQ(history->stored.size(), c.stored) << c.what;
    EXPECT_EQ(provider->sent().size(), c.sends) << c.what;
  }
}
