/*
 * Checks the terminal commands' helper functions by feeding them fixed inputs and comparing their
 * exact results. Most of them are pure functions. Only the pack-file check touches the filesystem,
 * using a temp directory it creates and removes. Failures are checked through types::Error and its
 * what() text.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/command_support.h"

namespace kestrune::term {
namespace {

// A model counts as pulled when it equals a tag or the part of a tag before the colon. There is no
// prefix matching: "llama" does not match "llama3", and "qwen2.5" does not match "qwen2.5-coder".
// An empty model is Ok with a note that nothing was checked.
TEST(OllamaModel, PulledByNameOrByTheNameBeforeTheColon) {
  std::vector<std::string> tags{"llama3:latest", "qwen2.5-coder:7b", "mistral"};
  struct Case {
    const char* model;
    CheckStatus status;
    const char* detail;
  } cases[] = {
      {"", CheckStatus::Ok, "reachable (no default model configured to verify)"},
      {"llama3", CheckStatus::Ok, "reachable; model llama3 is pulled"},
      {"mistral", CheckStatus::Ok, "reachable; model mistral is pulled"},
      {"qwen2.5-coder:7b", CheckStatus::Ok, "reachable; model qwen2.5-coder:7b is pulled"},
      {"qwen2.5", CheckStatus::Warning,
       "reachable, but model qwen2.5 is not pulled \u2014 run: ollama pull qwen2.5"},
      {"llama", CheckStatus::Warning, "reachable, but model llama is not pulled \u2014 run: ollama pull llama"},
  };
  for (const auto& c : cases) {
    DoctorCheck got = check_ollama_model(tags, c.model);
    EXPECT_EQ(got.name, "ollama");
    EXPECT_EQ(got.status, c.status) << c.model;
    EXPECT_EQ(got.detail, c.detail);
  }
}

// A path counts as present when stat succeeds, which follows symlinks. A link to an existing file
// and a directory are both present, while a broken link is missing just like an absent file.
TEST(PackFiles, MissingWhenStatFailsForAnyReason) {
  auto dir = std::filesystem::temp_directory_path() / ("term-pack-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "agents");
  std::ofstream(dir / "agents" / "a.yaml") << "x";
  std::filesystem::create_symlink(dir / "nowhere", dir / "broken");
  std::filesystem::create_symlink(dir / "agents" / "a.yaml", dir / "link");
  EXPECT_FALSE(pack_file_missing(dir, "agents/a.yaml"));
  EXPECT_FALSE(pack_file_missing(dir, "link"));
  EXPECT_FALSE(pack_file_missing(dir, "agents"));
  EXPECT_TRUE(pack_file_missing(dir, "agents/b.yaml"));
  EXPECT_TRUE(pack_file_missing(dir, "broken"));
  std::filesystem::remove_all(dir);
}

TEST(PackFeatures, UnknownEntriesInOrderCaseSensitive) {
  std::vector<std::string> features{"llm", "LLM", "outcome-telemetry", "vision"};
  std::vector<std::string> unknown;
  auto it = features.cbegin();
  while (auto f = next_unknown_pack_feature(it, features.cend())) unknown.push_back(*f);
  EXPECT_EQ(unknown, (std::vector<std::string>{"LLM", "vision"}));
}

TEST(XmlEscape, FiveEntities) {
  // All five XML special characters are replaced, and a non-ASCII character passes through
  // unchanged.
  EXPECT_EQ(xml_escape("/opt/R&D's <bin>/\"k\"\u00e9"), "/opt/R&amp;D&apos;s &lt;bin&gt;/&quot;k&quot;\u00e9");
}

TEST(MemoryKindOption, ExactNamesOnly) {
  EXPECT_EQ(parse_memory_kind_option(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_memory_kind_option("episodes"), types::MemoryKind::Episodes);
  try {
    // Only the exact lower-case names are accepted. The error text lists all three valid names.
    parse_memory_kind_option("Facts");
    FAIL();
  } catch (const types::Error& e) {
    EXPECT_STREQ(e.what(), "unknown kind 'Facts': expected one of 'facts', 'episodes', 'preferences'");
  }
}

TEST(ImportSummary, CountsSkippedLinesAndAbort) {
  // The report holds the imported count, the skipped lines with their reasons, and an optional
  // abort reason, which is appended last.
  MemoryImportReport report{3, {{2, "invalid JSON"}}, std::nullopt};
  EXPECT_EQ(render_import_summary(report), "imported 3 memorie(s), skipped 1 line(s)\n  line 2: invalid JSON\n");
  report.aborted = "disk full";
  EXPECT_TRUE(render_import_summary(report).ends_with("ABORTED: disk full\n"));
}

// 200 and 204 pass. Codes just outside the 2xx range on both sides, and 599, throw. A code without
// a known phrase gets "<unknown status code>".
TEST(HttpStatus, TwoHundredsPassOthersNameTheirPhrase) {
  EXPECT_NO_THROW(check_http_status(204));
  EXPECT_NO_THROW(check_http_status(200));
  struct Case {
    uint16_t status;
    const char* text;
  } cases[] = {
      {301, "remote returned status 301 Moved Permanently"},
      {199, "remote returned status 199 <unknown status code>"},
      {300, "remote returned status 300 Multiple Choices"},
      {599, "remote returned status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    try {
      check_http_status(c.status);
      ADD_FAILURE() << c.status;
    } catch (const types::Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// "message" takes priority over "error". A non-string "message" gives nullopt even when "error" is
// a string, and a body that is not a JSON object gives nullopt. The Json-pointer overload returns
// nullopt for a null pointer.
TEST(ErrorMessage, MessageThenErrorOnlyWhenStrings) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"code":"x","message":"m"})", "m"},
      {R"({"error":"e"})", "e"},
      {R"({"message":5,"error":"e"})", std::nullopt},
      {R"({"message":null})", std::nullopt},
      {R"(["message"])", std::nullopt},
      {"oops", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_message(std::string_view(c.body)), c.expected) << c.body;
  EXPECT_EQ(extract_error_message(static_cast<const types::Json*>(nullptr)), std::nullopt);
}

TEST(SchedulerStoreError, WrapsTheDisplayText) {
  types::Error store("not found: job_1");
  // The store error's text is kept whole after a "scheduler store: " prefix.
  EXPECT_STREQ(scheduler_store_error(store).what(), "scheduler store: not found: job_1");
}

}  // namespace
}  // namespace kestrune::term
