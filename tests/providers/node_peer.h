// Runs a script of a pinned npm test peer (tests/peers/<peer>, installed by
// scripts/setup) with node, feeding it `input`, and returns its standard
// output. A missing peer or a failing script is a test failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "test_paths.h"

namespace kestrune::providers_test {

inline std::string run_node_peer(const std::string& peer, const std::string& script,
                                 const std::vector<std::string>& args = {}, const std::string& input = "") {
  const auto dir = std::filesystem::path(kestrune::testing::source_path("tests/peers")) / peer;
  if (!std::filesystem::exists(dir / "node_modules")) {
    ADD_FAILURE() << "test peer " << peer << " is not installed; scripts/setup installs it";
    return "";
  }
  static int serial = 0;
  const auto in = std::filesystem::temp_directory_path() /
                  ("kestrune-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "node --no-warnings '" + (dir / script).string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + in.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  std::filesystem::remove(in);
  return out;
}

}  // namespace kestrune::providers_test
