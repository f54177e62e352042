// The program end to end: exit statuses, where texts go, process start.
#include <gtest/gtest.h>

#include "run_binary.h"

using kestrune::testing::run_kestrune;
using kestrune::testing::RunOptions;

TEST(Entry, VersionHelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;  // exact start of stdout ("" = stdout empty)
    std::string err_needle;  // in stderr ("" = stderr empty)
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "kestrune 1.35.0\n", ""},
      {{"-V"}, 0, "kestrune 1.35.0\n", ""},
      {{}, 2, "", "Usage: kestrune [OPTIONS] <COMMAND>"},
      {{"--help"}, 0, "Kestrune CLI\n", ""},
      {{"serve", "--port", "65536"}, 2, "", "'--port <PORT>'"},
      {{"serve", "--version"}, 2, "", "unexpected argument '--version'"},
      {{"ser"}, 2, "", "unrecognized subcommand 'ser'"},
      {{"cli", "--serv", "x"}, 2, "", "unexpected argument '--serv'"},
      {{"service"}, 2, "", "Usage: kestrune service [OPTIONS] <COMMAND>"},
      {{"help", "service", "install"}, 0, "Install and start the background service", ""},
      {{"--config"}, 2, "", "a value is required for '--config <CONFIG>'"},
  };
  for (const auto& c : cases) {
    auto r = run_kestrune(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << shown << ": " << r.out;
    }
    if (c.err_needle.empty()) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_NE(r.err.find(c.err_needle), std::string::npos) << shown << ": " << r.err;
    }
  }
}

// Standard input closed at start is reopened on the null device and the
// command runs as usual. (Standard output closed at start: a command that
// prints fails, see output_failures_test.cpp.)
TEST(Entry, ClosedStandardStreamsAreReopened) {
  RunOptions closed;
  closed.close_stdin = true;
  auto r = run_kestrune({"--version"}, closed);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kestrune 1.35.0\n");
  EXPECT_EQ(r.err, "");
}

// A closed pipe neither kills the process nor passes for success: help and
// version text whose reader went away ends quietly with the status a shell
// shows for a tool the broken pipe ended (128 + SIGPIPE).
TEST(Entry, HelpOrVersionIntoABrokenPipeFails) {
  RunOptions broken;
  broken.broken_pipe_stdout = true;
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--version"}, {"help", "serve"}}) {
    auto r = run_kestrune(args, broken);
    EXPECT_EQ(r.signal, 0) << args.front();
    EXPECT_EQ(r.status, 141) << args.front();
    EXPECT_EQ(r.err, "") << args.front();
  }
  // A usage error writes nothing to standard output and keeps its status.
  EXPECT_EQ(run_kestrune({"ser"}, broken).status, 2);
}
