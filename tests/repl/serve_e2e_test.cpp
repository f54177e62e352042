// The chat clients against the real `kestrune serve` with its mock model
// on loopback, with owner credentials on.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run_binary.h"
#include "serve/serve_e2e_support.h"
#include "types/json.h"

namespace kestrune::repl {
namespace {

using testing::RunOptions;
using testing::run_kestrune;
using testing::ServeEnv;
using testing::ServerProcess;

// The test looks for this as a substring of the reply when the server runs with KESTRUNE_LLM__MOCK
// set.
constexpr std::string_view kStandInReply = "No LLM providers configured";

class AgainstServe : public ::testing::Test {
 protected:
  // The server gets the owner's credentials and the mock flag through its environment and is
  // started on port 0. Setup waits for "running at" and builds the URL from the port the process
  // reports.
  void SetUp() override {
    auto env = e_.env();
    env["KESTRUNE_AUTH__USERNAME"] = "owner";
    env["KESTRUNE_AUTH__PASSWORD"] = "pw";
    env["KESTRUNE_LLM__MOCK"] = "1";
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
    ASSERT_TRUE(server_->wait_for_output("running at")) << server_->err();
    url_ = "http://127.0.0.1:" + std::to_string(server_->port().value_or(0));
  }
  void TearDown() override { stop(); }
  // Resetting server_ makes the TearDown call do nothing after a test has already stopped the
  // server, as ServerDown does.
  void stop() {
    if (server_) {
      server_->interrupt();
      server_->wait();
      server_.reset();
    }
  }
  // HOME points at a client directory inside the test directory. With owner set to false no
  // credentials are passed, which the tests below expect the server to answer with 401.
  RunOptions client(bool owner = true) const {
    RunOptions o;
    o.env = {{"HOME", e_.dir.path() + "/client"}};
    if (owner) {
      o.env["KESTRUNE_AUTH__USERNAME"] = "owner";
      o.env["KESTRUNE_AUTH__PASSWORD"] = "pw";
    }
    return o;
  }

  ServeEnv e_;
  std::unique_ptr<ServerProcess> server_;
  std::string url_;
};

// The piped "hello" is one turn, and the end of stdin ends the REPL, so the output holds the
// reply, the session line and a final "bye". Exactly one session row results.
TEST_F(AgainstServe, PipedChatRepl) {
  RunOptions o = client();
  o.stdin_text = "hello\n";
  auto r = run_kestrune({"cli", "--server", url_, "--user-id", "me"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kStandInReply), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_NE(r.out.find("session sess_"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("bye\n")) << r.out;
  EXPECT_EQ(e_.sql("SELECT count(*) FROM sessions;"), "1\n");

  // Without the owner's credentials the server refuses the session.
  RunOptions anonymous = client(/*owner=*/false);
  anonymous.stdin_text = "hello\n";
  auto refused = run_kestrune({"cli", "--server", url_, "--user-id", "me"}, anonymous);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: remote returned status 401 Unauthorized\n");
}

// One-shot chat, the default mode of `kestrune chat`: one turn in a new
// session on the server, answered by the served mock.
TEST_F(AgainstServe, OneShotChat) {
  auto r = run_kestrune({"chat", "--prompt", "hi", "--server", url_ + "/", "--user-id", "me"}, client());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kStandInReply), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  ASSERT_TRUE(r.err.starts_with("session: sess_")) << r.err;
  // Drops the 9 characters of "session: " and stops at the first newline: "session: sess_ab\n"
  // yields "sess_ab".
  const std::string session = r.err.substr(9, r.err.find('\n') - 9);
  EXPECT_EQ(e_.sql("SELECT count(*) FROM sessions WHERE id = '" + session + "';"), "1\n");

  auto messages = run_kestrune({"remote", "--server", url_, "messages", "--session", session}, client());
  EXPECT_NE(messages.out.find("\"hi\""), std::string::npos) << messages.out;

  // The refused call leaves the session count at 1.
  auto refused = run_kestrune({"chat", "--prompt", "hi", "--server", url_}, client(/*owner=*/false));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: remote returned status 401 Unauthorized\n");
  EXPECT_EQ(e_.sql("SELECT count(*) FROM sessions;"), "1\n");
}

// healthz prints ok. A remote chat reports its session on standard error. The history is a JSON
// array of at least two entries that contains the prompt. Once the chat has returned, cancel
// prints cancelled=false.
TEST_F(AgainstServe, RemoteGroup) {
  auto health = run_kestrune({"remote", "--server", url_, "healthz"}, client());
  EXPECT_EQ(health.out, "ok\n");

  auto chat = run_kestrune({"remote", "--server", url_, "chat", "--user-id", "u", "--prompt", "hi"}, client());
  EXPECT_EQ(chat.status, 0) << chat.err;
  EXPECT_NE(chat.out.find(kStandInReply), std::string::npos) << chat.out;
  ASSERT_TRUE(chat.err.starts_with("session: sess_")) << chat.err;
  std::string session = chat.err.substr(9, chat.err.find('\n') - 9);

  auto messages = run_kestrune({"remote", "--server", url_, "messages", "--session", session}, client());
  EXPECT_EQ(messages.status, 0) << messages.err;
  types::Json history = types::parse_json(messages.out);
  ASSERT_TRUE(history.is_array());
  EXPECT_GE(history.size(), 2u);
  EXPECT_NE(messages.out.find("\"hi\""), std::string::npos) << messages.out;

  auto cancel = run_kestrune({"remote", "--server", url_, "cancel", "--session", session}, client());
  EXPECT_EQ(cancel.out, "cancelled=false\n");
}

TEST_F(AgainstServe, LoopCreateListAndCancel) {
  auto chat = run_kestrune({"remote", "--server", url_, "chat", "--user-id", "u", "--prompt", "hi"}, client());
  ASSERT_TRUE(chat.err.starts_with("session: sess_")) << chat.err;
  std::string session = chat.err.substr(9, chat.err.find('\n') - 9);

  auto created = run_kestrune(
      {"loop", "--server", url_, "create", "--session", session, "--prompt", "check in", "--interval-secs", "3600"},
      client());
  ASSERT_EQ(created.status, 0) << created.err;
  // Field values in the output start at column 15, so the id is the rest of the first line. The
  // list and cancel calls use only the id's first 8 characters, and the test expects them to be
  // found.
  ASSERT_TRUE(created.out.starts_with("id:            ")) << created.out;
  std::string id = created.out.substr(15, created.out.find('\n') - 15);
  EXPECT_NE(created.out.find("session:       " + session + "\n"), std::string::npos) << created.out;
  EXPECT_EQ(e_.sql("SELECT count(*) FROM loops WHERE session_id = '" + session + "';"), "1\n");

  auto listed = run_kestrune({"loop", "--server", url_, "list"}, client());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(id.substr(0, 8)), std::string::npos) << listed.out;

  auto cancelled = run_kestrune({"loop", "--server", url_, "cancel", "--id", id.substr(0, 8)}, client());
  EXPECT_EQ(cancelled.status, 0) << cancelled.err << cancelled.out;
  EXPECT_NE(e_.sql("SELECT status FROM loops WHERE session_id = '" + session + "';"), "active\n");
}

// The URL is kept so both clients try the stopped server. Each must exit with status 1 and the
// hint to start the server, and no session row may exist.
TEST_F(AgainstServe, ServerDown) {
  std::string url = url_;
  stop();
  RunOptions o = client();
  o.stdin_text = "hello\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"cli", "--server", url, "--user-id", "me"},
                                        {"chat", "--prompt", "hello", "--server", url}}) {
    auto r = run_kestrune(args, o);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_TRUE(r.err.starts_with("Error: could not reach the server at " + url + " \u2014 start it with `kestrune "
                                  "serve`"))
        << r.err;
  }
  EXPECT_EQ(e_.sql("SELECT count(*) FROM sessions;"), "0\n");
}

}  // namespace
}  // namespace kestrune::repl
