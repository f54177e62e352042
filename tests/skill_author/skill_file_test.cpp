// The skill file: its exact text for a plain manifest, awkward values read
// back unchanged through the YAML reader, the refused names, taken paths
// (files, directories, dangling links) and the exclusive creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "skill_author/skill_file.h"
#include "storage/scoped_fixtures.h"
#include "types/yaml.h"

namespace kestrune::skill_author {
namespace {

namespace fs = std::filesystem;
using Kind = SkillAuthorError::Kind;

using storage::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the manifest reused across these tests: a two-line system prompt with no trailing newline
// and two tools. The expected document below shows the field order, which is name, description,
// version, system prompt and tool list.
SkillManifest pdf_digest() {
  return {"pdf-digest", "Summarise a PDF", "0.1.0", "Read the PDF.\nCite page numbers.", {"read_file", "web_search"}};
}

// Returns the SkillAuthorError that write_skill_file throws. If the write succeeds instead, it
// records a non-fatal failure and returns a placeholder Other error, so the caller's kind and
// message checks still run.
SkillAuthorError failure_of(const fs::path& path, const SkillManifest& m) {
  try {
    write_skill_file(path, m);
  } catch (const SkillAuthorError& e) {
    return e;
  }
  ADD_FAILURE() << "the write succeeded";
  return SkillAuthorError::other("no failure");
}

// The file name is plain text, name + "-" + version + ".yaml", placed under the directory. A
// trailing slash on the directory changes nothing, and an empty directory gives a bare relative
// name. A name starting with "/" stays under "dir" rather than replacing it as an absolute path
// would.
TEST(SkillFileTest, PathJoinsNameAndVersionAsText) {
  SkillManifest m = pdf_digest();
  EXPECT_EQ(skill_file_path("/srv/skills", m), fs::path("/srv/skills/pdf-digest-0.1.0.yaml"));
  EXPECT_EQ(skill_file_path("/srv/skills/", m), fs::path("/srv/skills/pdf-digest-0.1.0.yaml"));
  EXPECT_EQ(skill_file_path("", m), fs::path("pdf-digest-0.1.0.yaml"));
  m.name = "/abs";
  EXPECT_EQ(skill_file_path("dir", m), fs::path("dir//abs-0.1.0.yaml"));
}

TEST(SkillFileTest, WritesTheDocumentCreatingMissingDirectories) {
  TempDir tmp;
  // Both "a" and "skills" are missing at this point, so the write itself has to create every
  // parent directory.
  fs::path path = skill_file_path(tmp.path() / "a" / "skills", pdf_digest());
  write_skill_file(path, pdf_digest());
  // The prompt has no final newline, so it is written as a "|-" block. List items sit at column
  // zero, and the file ends with exactly one newline.
  EXPECT_EQ(slurp(path),
            "name: pdf-digest\n"
            "description: Summarise a PDF\n"
            "version: 0.1.0\n"
            "system_prompt: |-\n"
            "  Read the PDF.\n"
            "  Cite page numbers.\n"
            "tool_allowlist:\n"
            "- read_file\n"
            "- web_search\n");
}

TEST(SkillFileTest, ChosenStyles) {
  struct Case {
    SkillManifest manifest;
    // Each string must match a whole line of the rendered text, not just a substring.
    std::vector<std::string> lines;  // lines that must appear
  };
  const Case cases[] = {
      {{"true", "", "1.0", "Be brief.\n", {}}, {"name: 'true'", "description: ''", "version: '1.0'",
                                                "system_prompt: |", "  Be brief.", "tool_allowlist: []"}},
      {{"n", "d", "2", "Be brief.\n\n", {"x"}}, {"version: '2'", "system_prompt: |+"}},
      {{"n", "d", "0123", " lead\nnext", {}}, {"version: '0123'", "system_prompt: |2-"}},
  };
  for (const auto& c : cases) {
    std::string text = render_skill_yaml(c.manifest);
    for (const auto& line : c.lines) {
      // Putting "\n" in front of the text lets the first line match the same "\n"+line+"\n"
      // pattern as the rest. Because the pattern ends in "\n", this also relies on the document
      // ending in a newline.
      EXPECT_NE(("\n" + text).find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
    }
    // No "---" start marker and no "..." end marker may appear anywhere.
    EXPECT_EQ(text.find("---"), std::string::npos);
    EXPECT_EQ(text.find("\n..."), std::string::npos);
  }
}

TEST(SkillFileTest, AwkwardValuesReadBackUnchanged) {
  std::string chinese = "\xE6\x80\xBB\xE7\xBB\x93\xE6\x96\x87\xE6\xA1\xA3";
  std::string long_line(2000, 'x');
  const std::vector<std::string> texts = {
      "1.0", "2", "0123", "-0x1F", "1e3", ".inf", ".NaN", "~", "null", "true", "FALSE", "", " leading",
      "trailing ", "a: b", "a #b", "tab\there", "- dash", "[x]", "'q'", "\"dq\"", "one\n", "two\n\n",
      "\nstarts", "\n", "\n\n", " \nx", "x \ny", "end \n", "a\r\nb", chinese, chinese + "\n" + chinese, long_line,
      "bell\x07", "#hash", "@at", "%pct", "*star", "&amp", "!bang", "|bar", ">gt", "?q", "{b}", "key:",
  };
  for (const auto& t : texts) {
    // The same text goes into all four string fields and into the first tool. "plain" is a second
    // list element beside it.
    SkillManifest m{t, t, t, t, {t, "plain"}};
    std::string text;
    ASSERT_NO_THROW(text = render_skill_yaml(m)) << t;
    types::Json back;
    try {
      // The text is read back with the project's own YAML reader and converted to JSON. A read
      // error is reported together with the rendered text, and the loop moves on to the next
      // value.
      back = types::yaml_to_json(types::read_yaml_value(text));
    } catch (const types::Error& e) {
      ADD_FAILURE() << e.display() << " reading\n" << text;
      continue;
    }
    // The read-back value is compared with manifest_value(m), not with m itself, so any quoting or
    // block style is fine as long as it reads back to the same value.
    EXPECT_EQ(back, manifest_value(m)) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << text;  // non-ASCII as itself
  }
  // A 2000-character description must stay on one line after its key and must not be folded.
  std::string text = render_skill_yaml({"n", long_line, "1", long_line, {}});
  EXPECT_NE(text.find("description: " + long_line + "\n"), std::string::npos);
}

TEST(SkillFileTest, UnsafeNamesAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::string name;
    std::string version;
    std::string message;
  };
  // The refused names are a parent-directory step, a version that puts ".." before ".yaml", a
  // backslash, and an embedded NUL. The message quotes the full file name with the backslash
  // doubled and the NUL shown as \0.
  const std::vector<Case> cases = {
      {"../evil", "1", R"(refusing unsafe skill filename: "../evil-1.yaml")"},
      {"x", "1.0.", R"(refusing unsafe skill filename: "x-1.0..yaml")"},
      {"a\\b", "1", R"(refusing unsafe skill filename: "a\\b-1.yaml")"},
      {std::string("nu\0l", 4), "1", R"(refusing unsafe skill filename: "nu\0l-1.yaml")"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    SkillManifest m{c.name, "d", c.version, "p", {}};
    fs::path dir = tmp.path() / "skills";
    auto error = failure_of(skill_file_path(dir, m), m);
    EXPECT_EQ(error.kind(), Kind::Other);
    EXPECT_EQ(error.display(), c.message);
    // The skills directory must still be missing, so the name check runs before any directory is
    // created.
    EXPECT_FALSE(fs::exists(dir));
  }
  // A leading dot is accepted. An empty name and an empty version are also accepted and give the
  // file "-.yaml".
  TempDir tmp;
  SkillManifest hidden{".hidden", "d", "1", "p", {}};
  write_skill_file(skill_file_path(tmp.path(), hidden), hidden);
  EXPECT_TRUE(fs::exists(tmp.path() / ".hidden-1.yaml"));
  SkillManifest empty{"", "", "", "", {}};
  write_skill_file(skill_file_path(tmp.path(), empty), empty);
  EXPECT_TRUE(fs::exists(tmp.path() / "-.yaml"));
}

TEST(SkillFileTest, TakenPathsGiveSkillExistsAndStayUntouched) {
  TempDir tmp;
  // "a-b" + "c" and "a" + "b-c" both join to "a-b-c.yaml", so the second manifest lands on a path
  // that is already taken.
  SkillManifest first{"a-b", "first", "c", "p", {}};
  SkillManifest second{"a", "second", "b-c", "p", {}};
  write_skill_file(skill_file_path(tmp.path(), first), first);
  EXPECT_EQ(failure_of(skill_file_path(tmp.path(), second), second).kind(), Kind::SkillExists);
  // The first file still holds its own description, so the failed write did not overwrite it.
  EXPECT_NE(slurp(tmp.path() / "a-b-c.yaml").find("description: first"), std::string::npos);

  // A directory at the target path also counts as taken.
  fs::create_directory(tmp.path() / "d-1.yaml");
  SkillManifest dir_taken{"d", "x", "1", "p", {}};
  EXPECT_EQ(failure_of(tmp.path() / "d-1.yaml", dir_taken).kind(), Kind::SkillExists);

  // A dangling link: nothing is written through it.
  fs::create_symlink(tmp.path() / "target.yaml", tmp.path() / "l-1.yaml");
  SkillManifest linked{"l", "x", "1", "p", {}};
  EXPECT_EQ(failure_of(tmp.path() / "l-1.yaml", linked).kind(), Kind::SkillExists);
  // The link's target was never created, which shows the write did not go through the link.
  EXPECT_FALSE(fs::exists(tmp.path() / "target.yaml"));

  // A file where the directory should be.
  std::ofstream(tmp.path() / "plain") << "x";
  // Here the parent path is a regular file. The failure comes from creating the directory, so the
  // kind is Other rather than SkillExists, and the message names the mkdir path.
  auto error = failure_of(tmp.path() / "plain" / "s-1.yaml", SkillManifest{"s", "", "1", "", {}});
  EXPECT_EQ(error.kind(), Kind::Other);
  EXPECT_EQ(error.display().rfind("mkdir " + (tmp.path() / "plain").string() + ": ", 0), 0u) << error.display();
  EXPECT_NE(error.display().find(" (os error 17)"), std::string::npos) << error.display();
}

TEST(SkillFileTest, ConcurrentWritersOfOneNameLeaveOneWholeFile) {
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    // These two names collide on one path. The 4096-character descriptions make a file mixed from
    // both writers, or cut short, differ from either full rendering.
    SkillManifest a{"a-b", std::string(4096, 'a'), "c", "p", {}};
    SkillManifest b{"a", std::string(4096, 'b'), "b-c", "p", {}};
    int exists = 0;
    // Both threads may count a failure, so the counter is atomic. It is copied into the plain int
    // only after both joins.
    std::atomic<int> exists_count{0};
    auto writer = [&](const SkillManifest& m) {
      try {
        write_skill_file(skill_file_path(tmp.path(), m), m);
      } catch (const SkillAuthorError& e) {
        if (e.kind() == Kind::SkillExists) ++exists_count;
      }
    };
    std::thread t1(writer, std::cref(a));
    std::thread t2(writer, std::cref(b));
    t1.join();
    t2.join();
    exists = exists_count;
    // Exactly one writer must lose, and the surviving file must equal one complete rendering.
    EXPECT_EQ(exists, 1);
    std::string text = slurp(tmp.path() / "a-b-c.yaml");
    EXPECT_TRUE(text == render_skill_yaml(a) || text == render_skill_yaml(b));
  }
}

TEST(SkillFileTest, UnwritableDirectoryIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  TempDir tmp;
  fs::path dir = tmp.path() / "ro";
  fs::create_directory(dir);
  // The directory can be read and entered but not written, so the failure comes from creating the
  // file, and its message starts with "write".
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  SkillManifest m{"s", "", "1", "", {}};
  auto error = failure_of(dir / "s-1.yaml", m);
  // Write permission is restored before any checks run, so the temporary directory can still be
  // removed.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(error.kind(), Kind::Other);
  EXPECT_EQ(error.display(), "write " + (dir / "s-1.yaml").string() + ": Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(dir / "s-1.yaml"));
}

}  // namespace
}  // namespace kestrune::skill_author
