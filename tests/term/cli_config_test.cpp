/*
 * Tests where the terminal's config file is found, how it is parsed and how it is written. Parsing
 * takes both values or falls back to both defaults. Writing produces exact bytes with owner-only
 * directories and leaves nothing behind when it fails. The file tests share a fixture that gives
 * each test an empty directory, and each test writes and reads its files there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "term/env_fixture.h"

#include "term/cli_config.h"
#include "types/error.h"

namespace kestrune::term {
namespace {

using testing::env_of;

namespace fs = std::filesystem;

class CliConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name are part of the directory name, so separate runs and separate tests
    // never share a directory.
    dir_ = fs::temp_directory_path() / ("cli-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored before removal, in case a test narrowed them. The error_code
    // overloads keep TearDown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Always writes the same dir_/cli.json, replacing its contents. Binary mode keeps the bytes
  // exactly as given.
  fs::path write(std::string_view bytes) {
    fs::path p = dir_ / "cli.json";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

// XDG_DATA_HOME is used exactly as set, spaces included, when it has non-blank content. A blank or
// empty value, or one that is not valid UTF-8, falls through to HOME/.kestrune. With neither
// variable set, the result is the bare file name.
TEST(CliConfigPath, DataHomeThenHomeThenBareName) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/kestrune/cli.json"},
      {{{"XDG_DATA_HOME", " /d "}, {"HOME", "/h"}}, " /d /kestrune/cli.json"},
      {{{"XDG_DATA_HOME", "   "}, {"HOME", "/h"}}, "/h/.kestrune/cli.json"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.kestrune/cli.json"},
      {{{"XDG_DATA_HOME", "/d\xff"}, {"HOME", "/h"}}, "/h/.kestrune/cli.json"},
      {{{"HOME", "/h"}}, "/h/.kestrune/cli.json"},
      {{}, "cli.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_config_path(env_of(c.env)).string(), c.expected);
}

// Any wrong type, null, repeated key, trailing non-blank text, invalid UTF-8, non-object or syntax
// error discards both fields, not just the bad one. A key that is simply absent takes its default
// while the other field is still read.
TEST_F(CliConfigFile, ReadsBothKeysOrFallsBackToBothDefaults) {
  // The "language only" row shows the default prompt is "My agent>".
  const CliConfig defaults;
  struct Case {
    const char* name;
    std::string bytes;
    CliConfig expected;
  } cases[] = {
      {"language only", R"({"language":"zh"})", {"My agent>", "zh"}},
      {"both and an extra key", R"({"x":[1],"prompt":"me>","language":"en"})", {"me>", "en"}},
      {"numeric prompt", R"({"prompt":5,"language":"zh"})", defaults},
      {"null prompt", R"({"prompt":null})", defaults},
      {"repeated key", R"({"language":"zh","language":"en"})", defaults},
      {"trailing text", R"({"language":"zh"} x)", defaults},
      {"trailing blanks", "{\"language\":\"zh\"}\n\n", {"My agent>", "zh"}},
      {"not UTF-8", "{\"prompt\":\"\xff\"}", defaults},
      {"not an object", R"(["a","b"])", defaults},
      {"syntax error", R"({"prompt":)", defaults},
      {"empty file", "", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(load_cli_config(write(c.bytes)), c.expected) << c.name;
  // A file that does not exist also yields the defaults, without throwing.
  EXPECT_EQ(load_cli_config(dir_ / "absent.json"), defaults);
}

// Only the exact strings "zh" and "en" give an instruction. Other casing, region tags, "auto" and
// the empty string give nullopt.
TEST(LanguageInstruction, ExactValuesOnly) {
  EXPECT_EQ(language_instruction("zh"), "\u8bf7\u59cb\u7ec8\u7528\u7b80\u4f53\u4e2d\u6587\u56de\u590d\u3002");
  EXPECT_EQ(language_instruction("en"), "Always respond in English.");
  for (const char* other : {"auto", "EN", "zh-CN", ""}) EXPECT_EQ(language_instruction(other), std::nullopt);
}

TEST_F(CliConfigFile, SavesTheExactBytesAndCreatesDirectories) {
  fs::path path = dir_ / "a" / "b" / "cli.json";
  // Under umask 022 the new directories would default to 0755, so 0700 below must be set by
  // save_cli_config.
  const mode_t old_umask = ::umask(022);
  save_cli_config({"\u6211> \"q\"", "zh"}, path);
  ::umask(old_umask);
  // The directories made are the owner's alone.
  for (const fs::path& made : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  // The output uses a two-space indent, writes prompt before language, escapes quotes, keeps
  // non-ASCII characters raw and ends with no trailing newline.
  EXPECT_EQ(slurp(path), "{\n  \"prompt\": \"\u6211> \\\"q\\\"\",\n  \"language\": \"zh\"\n}");
  save_cli_config({"x>", "auto"}, path);
  EXPECT_EQ(slurp(path), "{\n  \"prompt\": \"x>\",\n  \"language\": \"auto\"\n}");
  EXPECT_EQ(load_cli_config(path), (CliConfig{"x>", "auto"}));
  // Nothing but the file is left in its directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

  // Python's own reader agrees.
  std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                    "sys.exit(0 if d==dict(prompt=\"x>\",language=\"auto\") else 1)' " +
                    path.string();
  // An independent JSON reader must parse the file to exactly these two keys and values.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(CliConfigFile, FailuresNameTheDirectoryOrTheFile) {
  fs::path blocker = write("not a directory");
  try {
    save_cli_config({}, blocker / "sub" / "cli.json");
    FAIL();
  } catch (const types::Error& e) {
    // The message names the directory that could not be made. The chain of two means one cause
    // sits beneath it.
    EXPECT_EQ(std::string(e.what()), "create config dir " + (blocker / "sub").string());
    EXPECT_EQ(types::error_chain(e).size(), 2u);
  }

  // A directory in the file's place: the rename fails, the old content stays
  // and no temporary file is left behind.
  fs::path target = dir_ / "taken" / "cli.json";
  fs::create_directories(target / "inner");
  try {
    // The path is an existing, non-empty directory, so the final rename onto it fails.
    save_cli_config({"new", "en"}, target);
    FAIL();
  } catch (const types::Error& e) {
    EXPECT_EQ(std::string(e.what()), "write " + target.string());
    EXPECT_EQ(types::error_chain(e).size(), 2u);
  }
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  // Only the cli.json directory remains in taken/, so no temporary file survived the failed save.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace kestrune::term
