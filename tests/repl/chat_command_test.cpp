// `kestrune cli` run as a program: piped input against the fake chat
// server, and interactive runs in a real terminal (tmux).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/run_binary.h"
#include "http/fixture_server.h"
#include "repl/fake_server.h"
#include "repl/tmux.h"
#include "test_paths.h"

namespace kestrune::repl {
namespace {

namespace fs = std::filesystem;
using testing::FakeChatServer;
using testing::Tmux;

// `stty -a` lists the flag without a leading "-".
bool stty_flag_on(const std::string& screen, const std::string& flag) {
  // A match counts only as a whole word. A disabled flag, printed as "-icanon", fails because '-'
  // is neither a space nor a newline. "echo" inside "echoe" fails the end check.
  for (size_t at = screen.find(flag); at != std::string::npos; at = screen.find(flag, at + 1)) {
    bool starts = at == 0 || screen[at - 1] == ' ' || screen[at - 1] == '\n';
    size_t end = at + flag.size();
    bool ends = end == screen.size() || screen[end] == ' ' || screen[end] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

class ChatCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep the home directories of parallel runs and tests apart. Whatever
    // an earlier run left is removed first.
    home_ = fs::temp_directory_path() / ("chat-home-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The binary path is quoted. `extra` is appended raw, so callers can add redirections or further
  // commands.
  std::string command(const FakeChatServer& server, const std::string& extra = "") const {
    return shell(kestrune::testing::kestrune_binary()) + " cli --server " + server.url() + " --user-id owner" + extra;
  }
  static std::string shell(const std::string& s) { return testing::shell_quote(s); }
  fs::path home_;
};

TEST_F(ChatCommand, PipedLinesUseThePlainLoop) {
  FakeChatServer server;
  testing::RunOptions opts;
  opts.stdin_text = "hello\n";
  opts.env = {{"HOME", home_.string()}, {"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}};
  auto r = testing::run_kestrune({"cli", "--server", server.url(), "--user-id", "owner"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // The banner, the session line and the farewell go with the answers;
  // only the plain loop's prompts and its end-of-input line feed go to
  // standard error.
  EXPECT_TRUE(r.out.starts_with("\n    \\\\   //\n")) << r.out;
  // The reply to "hello" and "bye" end standard output after the session line.
  EXPECT_TRUE(r.out.ends_with("\nsession sess_fake1 \u2014 type /help for commands (/config to customise), /exit or "
                              "Ctrl-D to quit\necho: hello\nbye\n"))
      << r.out;
  // The prompt is shown once before "hello" and once more before end of input, which adds a line
  // feed.
  EXPECT_EQ(r.err, "\nMy agent> \nMy agent> \n");
  auto requests = server.requests();
  // Requests: 0 is healthz, 1 creates the session, and 2 sends the message.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["body"], R"({"user_id":"owner","model":""})");
  for (const auto& req : requests) EXPECT_EQ(req["auth"], "Basic dTpw");
  // Piped input writes no history, even with HOME set.
  EXPECT_FALSE(fs::exists(home_ / ".kestrune" / "cli_history"));
}

TEST_F(ChatCommand, ServerDownMeansNoSession) {
  FakeChatServer server;
  std::string url = server.url();
  // Stopping the server before the run means nothing answers at that URL.
  server.stop();
  testing::RunOptions opts;
  opts.stdin_text = "hello\n";
  auto r = testing::run_kestrune({"cli", "--server", url + "/", "--user-id", "owner"}, opts);
  EXPECT_EQ(r.status, 1);
  // The URL is shown as given, trailing slash included. The first cause is the healthz request.
  EXPECT_TRUE(r.err.starts_with("Error: could not reach the server at " + url +
                                "/ \u2014 start it with `kestrune serve`\n\nCaused by:\n    0: GET /healthz\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ChatCommand, TerminalSessionWithHistory) {
  FakeChatServer server;
  fs::path data = home_ / "data";
  std::map<std::string, std::string> env{{"HOME", home_.string()}, {"XDG_DATA_HOME", data.string()}};
  fs::create_directories(data / "kestrune");
  // The data-directory config sets the prompt, which is shown followed by a space.
  std::ofstream(data / "kestrune" / "cli.json") << R"({"prompt":"mine>"})";
  {
    // The block closes this terminal before the history file is inspected.
    Tmux term(command(server), env);
    ASSERT_TRUE(term.wait_for("mine> "));
    term.type("hi there");
    term.keys("Enter");
    ASSERT_TRUE(term.wait_for("echo: hi there"));
    // A line of spaces sends nothing, and the prompt comes back.
    term.type("   ");
    term.keys("Enter");
    ASSERT_TRUE(term.wait_for("mine> ", 3));
    // Ctrl-D is pressed until "bye" appears.
    ASSERT_TRUE(term.press_until("C-d", "bye"));
    EXPECT_EQ(term.wait_exit(), 0);
  }
  fs::path history = data / "kestrune" / "cli_history";
  ASSERT_TRUE(fs::exists(history));
  struct stat st {};
  ASSERT_EQ(::stat(history.c_str(), &st), 0);
  // History is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = slurp(history);
  EXPECT_NE(saved.find("hi"), std::string::npos) << saved;
  // The blank line was not saved.
  EXPECT_EQ(saved.find("   \n"), std::string::npos) << saved;

  // The next run recalls the line with Up; Ctrl-C ends with a newline and bye.
  Tmux again(command(server), env);
  ASSERT_TRUE(again.wait_for("mine> "));
  again.keys("Up");
  ASSERT_TRUE(again.wait_for("mine> hi there"));
  again.keys("C-c");
  ASSERT_TRUE(again.wait_for("bye"));
  EXPECT_EQ(again.wait_exit(), 0);
  // Only the first run's "hi there" was sent; the recalled line was never submitted.
  EXPECT_EQ(server.message_bodies().size(), 1u);  // a blank line sends nothing
}

// With the line editor too: standard output, sent to a file, holds the
// banner, the session line, the line feed of Ctrl-D and the farewell, while
// the editor keeps drawing on the terminal.
TEST_F(ChatCommand, EditorDriverLinesGoToStandardOutput) {
  FakeChatServer server;
  const fs::path out = home_ / "stdout.txt";
  std::map<std::string, std::string> env{{"HOME", home_.string()}, {"NO_COLOR", "1"}};
  // Standard output goes to a file, so the farewell lands there and not on the screen.
  Tmux term(command(server) + " >" + shell(out.string()), env);
  ASSERT_TRUE(term.wait_for("My agent> "));
  ASSERT_TRUE(term.press_until("C-d", "[exited "));
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_EQ(term.screen().find("bye"), std::string::npos) << term.screen();
  std::string written = slurp(out);
  EXPECT_TRUE(written.starts_with("\n    \\\\   //\n")) << written;
  EXPECT_TRUE(written.ends_with("\nsession sess_fake1 \u2014 type /help for commands (/config to customise), /exit or "
                                "Ctrl-D to quit\n\nbye\n"))
      << written;
}

TEST_F(ChatCommand, ModelMenuAndLanguageInTheTerminal) {
  FakeChatServer server;
  std::map<std::string, std::string> env{{"HOME", home_.string()}};
  // After the program exits, `stty -a` shows the terminal modes, and the sleep keeps the screen up
  // for inspection.
  Tmux term(command(server) + "; stty -a; sleep 60", env);
  ASSERT_TRUE(term.wait_for("My agent> "));

  term.type("/model");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("pick a model (\u2191\u2193 then Enter, Esc to cancel)"));
  ASSERT_TRUE(term.wait_for("gpt-4o-mini"));
  term.keys("Down");
  // Down then Enter picks the second entry; the confirmation names it.
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("\u2713 model \u2192 gpt-4o-mini"));

  term.type("/model");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("pick a model"));
  // Escape leaves the menu without changing the model; Ctrl-C does the same and keeps the session
  // going.
  term.keys("Escape");
  ASSERT_TRUE(term.wait_for("(model unchanged)"));

  term.type("/models");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("pick a model"));
  term.keys("C-c");
  ASSERT_TRUE(term.wait_for("(model unchanged)", 2));

  // With a language set, the next message gets a fixed instruction and a blank line before the
  // user's text.
  term.type("/config set language zh");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("\u2713 language \u2192 zh"));
  term.type("first");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("echo: first"));
  term.type("second");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("echo: second"));
  term.type("/exit");
  term.keys("Enter");
  ASSERT_TRUE(term.wait_for("bye"));
  // The terminal is back in its normal mode.
  ASSERT_TRUE(term.wait_for("speed"));
  std::string screen = term.screen();
  // Each mode must be on, that is, printed without a leading '-'.
  for (const char* flag : {"icanon", "echo", "isig"}) EXPECT_TRUE(stty_flag_on(screen, flag)) << flag << screen;

  auto bodies = server.message_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The picked model goes with the message.
  EXPECT_EQ(bodies[0]["model"], "gpt-4o-mini");
  EXPECT_EQ(bodies[0]["content"], "\u8bf7\u59cb\u7ec8\u7528\u7b80\u4f53\u4e2d\u6587\u56de\u590d\u3002\n\nfirst");
  // Only the first message after the change carries the instruction.
  EXPECT_EQ(bodies[1]["content"], "second");
  // Settings are saved under HOME: the default prompt and the language. The model choice is not
  // stored in this file.
  EXPECT_EQ(slurp(home_ / ".kestrune" / "cli.json"), "{\n  \"prompt\": \"My agent>\",\n  \"language\": \"zh\"\n}");
}

TEST_F(ChatCommand, ColoursOnlyWithoutNoColor) {
  FakeChatServer server;
  for (bool no_color : {false, true}) {
    std::map<std::string, std::string> env{{"HOME", home_.string()}};
    // NO_COLOR turns colour off even when it is set to an empty string.
    if (no_color) env["NO_COLOR"] = "";
    Tmux term(command(server), env);
    ASSERT_TRUE(term.wait_for("My agent> "));
    term.type("/config set colour x");
    term.keys("Enter");
    ASSERT_TRUE(term.wait_for("unknown setting"));
    std::string painted = term.screen(/*escapes=*/true);
    // The screen with escapes must hold an ESC byte exactly when NO_COLOR is not set.
    EXPECT_EQ(painted.find('\x1b') == std::string::npos, no_color) << painted;
    ASSERT_TRUE(term.press_until("C-d", "bye"));
    EXPECT_EQ(term.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace kestrune::repl
