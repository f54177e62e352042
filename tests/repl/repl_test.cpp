/*
 * Tests the REPL's line parser and its line handler against a scripted fixture HTTP server. The
 * Repl fixture builds a ReplState whose remote client points at that server, whose config file
 * lives in a per-test temp directory, whose output goes to a CaptureConsole, and whose menu is a
 * lambda that records each call and returns next_menu_. A test queues server responses in the
 * exact order the handler will request them, runs lines through handle_repl_line, and then checks
 * console text, state fields, the saved config file and each request by index. The plain loop is
 * driven through a pipe set as input_fd.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/coro.h"
#include "http/fixture_server.h"
#include "remote/capture_console.h"
#include "term/env_fixture.h"
#include "repl/repl.h"

namespace kestrune::repl {
namespace {

namespace fs = std::filesystem;
using fixture::FixtureServer;
using fixture::run_coro;
using fixture::ScriptedResponse;
using testing::CaptureConsole;
using A = ReplAction;

// Exit words match after trimming surrounding whitespace, including the ideographic space U+3000,
// and ignore case; slash commands do not ignore case, so /EXIT is unknown. "exit now" and "exits"
// are sent as messages, and a blank line becomes an empty SendMessage. /model with text switches
// to that text, trimmed at both ends but with inner spaces kept, while /models with text still
// opens the picker. After /config, "set" is dropped only when spaces separate it: in the tab case
// "set" itself is taken as the key.
TEST(ParseLine, TheEdgeCases) {
  struct Case {
    const char* line;
    ReplAction expected;
  } cases[] = {
      {"exit", {A::Exit{}}},
      {"  QuIt \n", {A::Exit{}}},
      {"\u3000exit\u3000", {A::Exit{}}},
      {"/exit", {A::Exit{}}},
      {"/quit now", {A::Exit{}}},
      {"/EXIT", {A::ShowText{"unknown command: /EXIT \u2014 type /help"}}},
      {"exit now", {A::SendMessage{"exit now"}}},
      {"exits", {A::SendMessage{"exits"}}},
      {"   ", {A::SendMessage{""}}},
      {"hello there\n", {A::SendMessage{"hello there"}}},
      {"/", {A::ShowText{"unknown command: / \u2014 type /help"}}},
      {"/help me", {A::ShowText{std::string(kHelpText)}}},
      {"/?", {A::ShowText{std::string(kHelpText)}}},
      {"/clear", {A::ClearScreen{}}},
      {"/cls x", {A::ClearScreen{}}},
      {"/model", {A::PickModel{}}},
      {"/models gpt", {A::PickModel{}}},
      {"/model   gpt 4o mini  ", {A::SwitchModel{"gpt 4o mini"}}},
      {"/config", {A::ShowConfig{}}},
      {"/config set", {A::ShowConfig{}}},
      {"/config set    ", {A::ShowConfig{}}},
      {"/config prompt", {A::SetConfig{"prompt", ""}}},
      {"/config language en", {A::SetConfig{"language", "en"}}},
      {"/config set lang   auto  ", {A::SetConfig{"lang", "auto"}}},
      {"/config set prompt my  bot>", {A::SetConfig{"prompt", "my  bot>"}}},
      {"/config\tset\tprompt\tx", {A::SetConfig{"set", "prompt\tx"}}},
  };
  // Turns each variant alternative into a tag plus its payload, so EXPECT_EQ can compare two
  // actions and print a readable difference; only the fields shown here take part in the
  // comparison.
  auto text_of = [](const ReplAction& a) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, A::Exit>) return "Exit";
          if constexpr (std::is_same_v<T, A::ShowText>) return "ShowText:" + v.text;
          if constexpr (std::is_same_v<T, A::SwitchModel>) return "SwitchModel:" + v.model;
          if constexpr (std::is_same_v<T, A::PickModel>) return "PickModel";
          if constexpr (std::is_same_v<T, A::ClearScreen>) return "ClearScreen";
          if constexpr (std::is_same_v<T, A::ShowConfig>) return "ShowConfig";
          if constexpr (std::is_same_v<T, A::SetConfig>) return "SetConfig:" + v.key + "=" + v.value;
          if constexpr (std::is_same_v<T, A::SendMessage>) return "SendMessage:" + v.text;
        },
        a.value);
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(parse_repl_line(c.line)), text_of(c.expected)) << c.line;
}

TEST(ParseLine, HelpText) {
  // The exact length catches any edit to the help text, and the two ends pin its first and last
  // lines.
  EXPECT_EQ(kHelpText.size(), 474u);
  EXPECT_TRUE(kHelpText.starts_with("commands:\n  /help                     show this list\n"));
  EXPECT_TRUE(kHelpText.ends_with("\n  /exit, /quit, exit, quit  leave (Ctrl-D also works)"));
}

// Reads the file in binary mode so the saved JSON is compared byte for byte, newlines and
// indentation included.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// kDone streams one text delta, "answer", and then a done event. kProviders lists openai with a
// key and two models, and anthropic without a key.
const std::string kDone = "event: text_delta\ndata: {\"delta\":\"answer\"}\n\nevent: done\ndata: {\"stop_reason\":\"completed\"}\n\n";
constexpr std::string_view kProviders =
    R"([{"name":"openai","has_api_key":true,"models":["gpt-4o","gpt-4o-mini"],"verified_models":null},
        {"name":"anthropic","has_api_key":false,"models":["claude"]}])";

class Repl : public ::testing::Test {
 protected:
  // The directory name joins the pid and the test name, so tests and parallel runs never share a
  // config file; remove_all clears what an earlier run left. The menu lambda records the items and
  // the preselected index, then returns whatever next_menu_ holds, so a test sets the outcome
  // before it sends the line.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("repl-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    state_.client = remote::build_remote_client(server_.url(), testing::env_of({}), console_);
    state_.session_id = "sess_1";
    state_.config_path = dir_ / "kestrune" / "cli.json";
    state_.console = &console_;
    state_.menu = [this](const std::vector<std::string>& items, size_t preselected) {
      menu_calls_.push_back({items, preselected});
      return next_menu_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs one line to completion; the result is true only when the line asks to leave, as " EXIT "
  // does below.
  bool line(std::string text) { return run_coro(handle_repl_line(state_, std::move(text))); }
  // Waits for the request at this index, counted across every request the server has received in
  // the test.
  std::string body(size_t request) { return server_.wait_request(request).body; }

  FixtureServer server_;
  CaptureConsole console_;
  ReplState state_;
  fs::path dir_;
  MenuOutcome next_menu_;
  std::vector<std::pair<std::vector<std::string>, size_t>> menu_calls_;
};

// Three streams are queued for the three turns. Setting the language writes the file with the
// default prompt "My agent>" next to it. The zh instruction and a blank line go in front of "hi"
// only; "again" goes out bare, so the instruction is used once.
TEST_F(Repl, LanguageInstructionGoesOnceInFrontOfTheNextMessage) {
  for (int i = 0; i < 3; ++i) server_.enqueue(ScriptedResponse::event_stream(kDone));
  EXPECT_FALSE(line("/config set language zh"));
  EXPECT_EQ(slurp(state_.config_path), "{\n  \"prompt\": \"My agent>\",\n  \"language\": \"zh\"\n}");
  EXPECT_EQ(console_.out(), "  \u2713 language \u2192 zh\n");
  EXPECT_FALSE(line("hi"));
  EXPECT_EQ(body(0), "{\"content\":\"\u8bf7\u59cb\u7ec8\u7528\u7b80\u4f53\u4e2d\u6587\u56de\u590d\u3002\\n\\nhi\"}");
  EXPECT_FALSE(line("again"));
  EXPECT_EQ(body(1), R"({"content":"again"})");
  EXPECT_EQ(server_.wait_request(1).target, "/v1/sessions/sess_1/messages");

  // A choice of "auto" drops an instruction still pending.
  state_.pending_instruction = "Always respond in English.";
  EXPECT_FALSE(line("/config set lang auto"));
  EXPECT_TRUE(console_.out().ends_with("  \u2713 lang \u2192 auto\n"));
  EXPECT_FALSE(line("third"));
  EXPECT_EQ(body(2), R"({"content":"third"})");
}

// A bad value goes to standard error, nothing goes to standard output, and no file is written. A
// regular file named "kestrune" then stops the config directory from being created: the prompt
// still changes in state_, and the warning goes to standard output rather than to standard error.
TEST_F(Repl, ConfigProblemsAndUnsavedSettings) {
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"/config prompt", "  ! prompt cannot be empty\n"},
      {"/config set language EN", "  ! language must be one of: auto, zh, en\n"},
      {"/config set colour red", "  ! unknown setting: colour  (try: prompt, language)\n"},
  };
  for (const auto& c : cases) {
    CaptureConsole console;
    state_.console = &console;
    EXPECT_FALSE(line(c.line));
    EXPECT_EQ(console.err(), c.err) << c.line;
    EXPECT_EQ(console.out(), "");
  }
  state_.console = &console_;
  EXPECT_FALSE(fs::exists(state_.config_path));

  // A file in the place of the directory: the change holds for the session.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "kestrune") << "x";
  CaptureConsole console;
  state_.console = &console;
  EXPECT_FALSE(line("/config set prompt bot>"));
  EXPECT_EQ(state_.config.prompt, "bot>");
  EXPECT_TRUE(console.out().starts_with("  ! applied in-session but could not persist: create config dir " +
                                        (dir_ / "kestrune").string() + ": "))
      << console.out();
  EXPECT_EQ(console.err(), "");

  CaptureConsole shown;
  state_.console = &shown;
  // /config writes to standard error: the file path, each current value, and hints for changing
  // them. The language still shows auto because only the prompt was set.
  EXPECT_FALSE(line("/config"));
  EXPECT_EQ(shown.err(), "config \u2014 " + state_.config_path.string() +
                             "\n  prompt    = bot>\n  language  = auto   (auto | zh | en)\n  change:  /config set prompt "
                             "<text>   \u00b7   /config set language zh\n");
}

// With stdin not marked as a terminal, /models prints a listing from /v1/admin/providers, marks
// the current model with an arrow and "(usable)", and never calls the menu.
TEST_F(Repl, ModelPickerOutcomes) {
  // Not a terminal: the listing.
  server_.enqueue(ScriptedResponse::text(200, std::string(kProviders)));
  state_.model = "gpt-4o-mini";
  EXPECT_FALSE(line("/models"));
  EXPECT_TRUE(console_.out().starts_with("configured models \u2014 switch with: /model <name>\n")) << console_.out();
  EXPECT_NE(console_.out().find("    \u2192 gpt-4o-mini  (usable)\n"), std::string::npos);
  EXPECT_TRUE(menu_calls_.empty());
  EXPECT_EQ(server_.wait_request(0).target, "/v1/admin/providers");

  // A terminal: the menu, preselecting the current model.
  state_.stdin_is_terminal = true;
  // Every /model fetches the providers again, so one response is queued per case. Choosing index 0
  // selects gpt-4o. Cancelling afterwards leaves gpt-4o in place.
  struct Case {
    MenuOutcome outcome;
    std::string out;
    std::string model_after;
  } cases[] = {
      {{MenuOutcome::Kind::Chosen, 0, {}}, "  \u2713 model \u2192 gpt-4o\n", "gpt-4o"},
      {{MenuOutcome::Kind::Cancelled, 0, {}}, "  (model unchanged)\n", "gpt-4o"},
  };
  for (const auto& c : cases) {
    server_.enqueue(ScriptedResponse::text(200, std::string(kProviders)));
    CaptureConsole console;
    state_.console = &console;
    next_menu_ = c.outcome;
    EXPECT_FALSE(line("/model"));
    EXPECT_EQ(console.out(), c.out);
    EXPECT_EQ(state_.model, c.model_after);
  }
  state_.console = &console_;
  ASSERT_EQ(menu_calls_.size(), 2u);
  // Only openai's two models reach the menu, because anthropic has no key. The preselected index
  // follows the current model: 1 for gpt-4o-mini on the first call, and 0 once gpt-4o was chosen.
  EXPECT_EQ(menu_calls_[0].first, (std::vector<std::string>{"gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(menu_calls_[0].second, 1u);
  EXPECT_EQ(menu_calls_[1].second, 0u);

  // The next message carries the model.
  server_.enqueue(ScriptedResponse::event_stream(kDone));
  EXPECT_FALSE(line("hi"));
  // Index 3 because requests 0 to 2 were provider listings; the chosen model now rides along in
  // the message body.
  EXPECT_EQ(body(3), R"({"content":"hi","model":"gpt-4o"})");

  // The menu cannot run: the listing instead.
  server_.enqueue(ScriptedResponse::text(200, std::string(kProviders)));
  CaptureConsole fallback;
  state_.console = &fallback;
  // An Unavailable outcome from the menu falls back to the same listing as when there is no
  // terminal.
  next_menu_ = {MenuOutcome::Kind::Unavailable, 0, "not a terminal"};
  EXPECT_FALSE(line("/model"));
  EXPECT_TRUE(fallback.out().starts_with("configured models")) << fallback.out();
  EXPECT_TRUE(fallback.out().ends_with("switch with: /model <name>\n"));
}

// The three responses are used in order. The 500 gives an error on standard error with hints. A
// provider without has_api_key gives the "no usable model" notice on standard output. An object
// instead of a list gives a decode error on standard error. The menu is called in none of these
// cases.
TEST_F(Repl, ModelPickerNotices) {
  state_.stdin_is_terminal = true;
  server_.enqueue(ScriptedResponse::text(500, "boom"));
  server_.enqueue(ScriptedResponse::text(200, R"([{"name":"anthropic","models":["claude"]}])"));
  server_.enqueue(ScriptedResponse::text(200, R"({"not":"a list"})"));
  EXPECT_FALSE(line("/model"));
  EXPECT_EQ(console_.err(),
            "  ! couldn't list models from the server (remote returned status 500 Internal Server Error).\n"
            "  see configured providers with:  kestrune provider list\n  then switch with:  /model <name>\n");
  EXPECT_FALSE(line("/model"));
  EXPECT_EQ(console_.out(),
            "  ! no usable model \u2014 every configured provider is missing an API key.\n  add one in the admin UI "
            "or with `kestrune provider`, then run /model again.\n");
  CaptureConsole undecodable;
  state_.console = &undecodable;
  EXPECT_FALSE(line("/models"));
  EXPECT_EQ(undecodable.err().substr(0, 60), "  ! couldn't list models from the server (decode providers b");
  EXPECT_TRUE(menu_calls_.empty());
}

// The 409 becomes an [error] line. A stream that stops without done prints its text with no error.
// Bad SSE data gives a decode error. The blank line and the exit word send nothing, so exactly the
// three turns reach the server.
TEST_F(Repl, TurnsAndTheirFailures) {
  server_.enqueue(ScriptedResponse::text(409, "{}"));
  server_.enqueue(ScriptedResponse::event_stream("event: text_delta\ndata: {\"delta\":\"cut\"}\n\n"));
  server_.enqueue(ScriptedResponse::event_stream("event: text_delta\ndata: nope\n\n"));
  EXPECT_FALSE(line("one"));
  EXPECT_EQ(console_.err(), "[error] remote returned status 409 Conflict\n");
  EXPECT_FALSE(line("two"));  // a stream that ends without done ends quietly
  EXPECT_EQ(console_.out(), "cut");
  EXPECT_FALSE(line("three"));
  EXPECT_NE(console_.err().find("\n[error] decode sse data: nope: "), std::string::npos) << console_.err();
  // Nothing is sent for an empty line; exit words leave.
  EXPECT_FALSE(line("   "));
  EXPECT_TRUE(line(" EXIT "));
  EXPECT_EQ(server_.requests().size(), 3u);
}

// None of these lines makes a request. /help writes the help text and a newline to standard error.
// /model with a name switches at once. /clear writes the ANSI erase-screen and cursor-home
// sequences to standard output.
TEST_F(Repl, SlashCommandsThatNeedNoServer) {
  EXPECT_FALSE(line("/help"));
  EXPECT_EQ(console_.err(), std::string(kHelpText) + "\n");
  EXPECT_FALSE(line("/model my model"));
  EXPECT_EQ(state_.model, "my model");
  EXPECT_TRUE(console_.err().ends_with("  \u2713 model \u2192 my model\n"));
  EXPECT_FALSE(line("/clear"));
  EXPECT_EQ(console_.out(), "\x1b[2J\x1b[H");
  EXPECT_TRUE(server_.requests().empty());
}

// "hi" sends a turn and "/model" fetches the providers, so two requests; /exit stops the loop, so
// "never" is not read. A newline and the prompt go to standard error before each of the three
// lines read.
TEST_F(Repl, PlainLoopOverPipedLines) {
  server_.enqueue(ScriptedResponse::event_stream(kDone));
  server_.enqueue(ScriptedResponse::text(200, std::string(kProviders)));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "hi\n/model\n/exit\nnever\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  state_.input_fd = fds[0];
  run_coro(run_plain_repl(state_));
  ::close(fds[0]);
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(console_.out().starts_with("answer\nconfigured models")) << console_.out();
  EXPECT_EQ(console_.err(), "\nMy agent> \nMy agent> \nMy agent> ");

  // The end of input: a line feed on standard error.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  state_.input_fd = fds[0];
  CaptureConsole at_end;
  state_.console = &at_end;
  state_.config.prompt = "bot>";
  run_coro(run_plain_repl(state_));
  ::close(fds[0]);
  EXPECT_EQ(at_end.err(), "\nbot> \n");
}

}  // namespace
}  // namespace kestrune::repl
