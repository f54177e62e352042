/*
 * Checks the coding tool catalogue against golden JSON files and a fixed list of names, order and
 * state-changing flags for each egress/exec switch combination. It also pins down, case by case,
 * the parsing of tool arguments, the refusals of workspace path resolution, the combining and
 * truncating of command output, result and summary rendering, and the exact text of every
 * CodingError variant. Most tests are tables of inputs with expected values or expected error
 * messages. They run under SCOPED_TRACE so that a failing row is named.
 */
#include "coding/tool_catalogue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "coding/coding_error.h"
#include "coding/git_fixture.h"
#include "coding/tool_text.h"
#include "coding/workspace_path.h"
#include "types/json.h"
#include "test_paths.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;
using types::Json;

// Shorthand used throughout to build a Json argument or expectation from literal text.
Json json(std::string_view text) { return types::parse_json(text); }

// The catalogue as the model is told it: one object per tool.
std::string catalogue_text(bool egress, bool exec) {
  // Builds a Json array in catalogue order, with one object per spec holding its name,
  // description, parameter schema and state-changing flag.
  Json all = Json::array();
  for (const auto& d : coding_tool_specs(egress, exec)) {
    Json tool = Json::object();
    tool["name"] = d.name;
    tool["description"] = *d.description;
    tool["parameters"] = d.parameters;
    tool["mutating"] = d.changes_state;
    all.push_back(std::move(tool));
  }
  // The trailing line break is part of the golden file's content, so the comparison is byte for
  // byte.
  return types::to_json_pretty(all) + "\n";
}

TEST(Catalogue, EqualsTheGoldenFilesForEverySwitchCombination) {
  // All four combinations are covered, each with its own golden file.
  for (bool egress : {false, true}) {
    for (bool exec : {false, true}) {
      // For example, egress on and exec off gives catalogue_egress.json, and both off give
      // catalogue.json.
      std::string name = std::string("catalogue") + (egress ? "_egress" : "") + (exec ? "_exec" : "") + ".json";
      std::string path = kestrune::testing::source_path("tests/coding/golden/" + name);
      std::string text = catalogue_text(egress, exec);
      // When KESTRUNE_UPDATE_GOLDEN is set, the golden file is rewritten from the current
      // catalogue. The continue skips the comparison, so a run in this mode cannot fail on
      // content.
      if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        continue;
      }
      EXPECT_EQ(text, read_file(path)) << name;
    }
  }
}

TEST(Catalogue, NamesOrderFlagsAndSchemaShapes) {
  auto names = [](bool egress, bool exec) {
    std::vector<std::string> out;
    // A trailing "*" marks a spec whose changes_state is set, so one vector comparison checks
    // order, membership and flags together.
    for (const auto& d : coding_tool_specs(egress, exec)) out.push_back(d.name + (d.changes_state ? "*" : ""));
    return out;
  };
  // These seven tools appear first in every combination. Egress appends git_push and open_pr, exec
  // appends run_command and run_code, and with both on the egress pair comes before the exec pair.
  const std::vector<std::string> base = {"read_file", "list_dir", "grep", "git_status", "edit_file*", "git_commit*", "rollback*"};
  auto plus = [&](std::vector<std::string> more) {
    auto out = base;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  EXPECT_EQ(names(false, false), base);
  EXPECT_EQ(names(true, false), plus({"git_push*", "open_pr*"}));
  EXPECT_EQ(names(false, true), plus({"run_command*", "run_code*"}));
  EXPECT_EQ(names(true, true), plus({"git_push*", "open_pr*", "run_command*", "run_code*"}));

  auto specs = coding_tool_specs(true, true);
  // Returns an empty string when no spec has the name, so a missing tool fails the comparison
  // instead of crashing.
  auto schema = [&](std::string_view n) {
    for (const auto& d : specs) {
      if (d.name == n) return types::to_json_text(d.parameters);
    }
    return std::string();
  };
  // A tool without arguments still has an empty properties object. list_dir's optional path has no
  // required list, while git_push requires only branch.
  EXPECT_EQ(schema("git_status"), R"({"type":"object","properties":{}})");
  EXPECT_EQ(schema("list_dir"),
            R"({"type":"object","properties":{"path":{"type":"string","description":"Directory path relative to the workspace root; defaults to '.'."}}})");
  EXPECT_EQ(schema("git_push"),
            R"({"type":"object","properties":{"branch":{"type":"string","description":"Branch to push."},"remote":{"type":"string","description":"Remote name (default 'origin')."}},"required":["branch"]})");
  Json edit = json(schema("edit_file"));
  std::vector<std::string> keys;
  for (auto& [k, v] : edit["properties"].items()) keys.push_back(k);
  // The expected order of the properties matters here, so edit_file's properties must come out in
  // this sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "content", "find", "replace", "all"}));
  EXPECT_EQ(edit["required"], json(R"(["path"])"));
  // A fresh list every time.
  auto a = coding_tool_specs(false, false);
  a[0].name = "changed";
  EXPECT_EQ(coding_tool_specs(false, false)[0].name, "read_file");
}

TEST(ToolArguments, EditSpecs) {
  struct Case {
    const char* args;
    std::optional<EditSpec> spec;
    std::string error;
  };
  const std::string needs = "edit_file needs either `content` (whole-file write) or `find` (search-replace)";
  // The rows show that `content`, `replace` and `all` of the wrong type are dropped to their
  // defaults, not rejected. A non-string `find` counts as absent. Passing both keys is refused
  // before an empty `find` is, which is why {"find":"","content":"b"} gets the "not both" message.
  // A non-object input gets the same message as {}.
  const Case cases[] = {
      {R"({"content":""})", WholeFile{""}, ""},
      {R"({"path":"a","content":"x\ny"})", WholeFile{"x\ny"}, ""},
      {R"({"find":"a"})", SearchReplace{"a", "", false}, ""},
      {R"({"find":"a","replace":"b","all":true})", SearchReplace{"a", "b", true}, ""},
      {R"({"find":"a","content":5})", SearchReplace{"a", "", false}, ""},
      {R"({"find":"a","replace":5,"all":"yes"})", SearchReplace{"a", "", false}, ""},
      {R"({"find":"","content":null})", std::nullopt, "`find` must be non-empty"},
      {R"({"find":"a","content":"b"})", std::nullopt, "pass either `content` or `find`, not both"},
      {R"({"find":"","content":"b"})", std::nullopt, "pass either `content` or `find`, not both"},
      {R"({"find":5,"content":null})", std::nullopt, needs},
      {R"({})", std::nullopt, needs},
      {R"(["content"])", std::nullopt, needs},
      {R"("content")", std::nullopt, needs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    if (c.spec) {
      // A row with a spec must parse to exactly that WholeFile or SearchReplace value.
      EXPECT_EQ(parse_edit_spec(json(c.args)), *c.spec);
      continue;
    }
    try {
      parse_edit_spec(json(c.args));
      // Reached only if parse_edit_spec returned normally for a row that expects a refusal.
      ADD_FAILURE() << "accepted";
    } catch (const ToolArgumentError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(ToolArguments, RequiredAndOptionalStringsAndLeadingDashes) {
  // An empty string still counts as present for a required argument.
  EXPECT_EQ(require_string_arg(json(R"({"path":""})"), "path"), "");
  EXPECT_EQ(require_string_arg(json(R"({"path":"a b"})"), "path"), "a b");
  // Null, a number, an array, a missing key and a non-object input all give one and the same
  // message.
  for (auto bad : {R"({"path":null})", R"({"path":5})", R"({"path":["a"]})", R"({})", R"("path")", "null"}) {
    try {
      require_string_arg(json(bad), "path");
      ADD_FAILURE() << bad;
    } catch (const ToolArgumentError& e) {
      EXPECT_EQ(e.what(), std::string("missing required string argument `path`")) << bad;
    }
  }
  // A value that is not a string, or an input that is not an object, falls back to the default. An
  // empty string is kept as given.
  EXPECT_EQ(optional_string_arg(json(R"({"remote":7})"), "remote", "origin"), "origin");
  EXPECT_EQ(optional_string_arg(json(R"({"remote":""})"), "remote", "origin"), "");
  EXPECT_EQ(optional_string_arg(json(R"([1])"), "remote", "origin"), "origin");

  // Only a leading `-` is refused, so an empty value and an inner dash both pass.
  EXPECT_NO_THROW(reject_leading_dash("remote", ""));
  EXPECT_NO_THROW(reject_leading_dash("branch", "feature-x"));
  for (auto bad : {"-u", "--force"}) {
    try {
      reject_leading_dash("branch", bad);
      ADD_FAILURE() << bad;
    } catch (const CodingError& e) {
      // The refusal is an InvalidArgument CodingError whose text quotes the value and names git
      // option parsing as the reason.
      EXPECT_EQ(e.kind(), CodingError::Kind::InvalidArgument);
      EXPECT_EQ(e.what(), "invalid branch \"" + std::string(bad) + "\": must not start with `-` (git would parse it as an option)");
    }
  }
}

TEST(WorkspacePath, Resolution) {
  // `outside` is where the escaping links point, and it must still be empty at the end.
  TempDir tmp, outside;
  // The root is canonicalised so that accepted results, which are compared with root joined with
  // the input, match even when the temporary directory itself is reached through a link.
  const std::filesystem::path root = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(root / "sub/deeper");
  write(root / "sub/file.txt", "f");
  // The links cover relative and absolute links that stay inside, a link that leaves, dangling
  // links inside and outside, a chain through `out`, a link that climbs out through `in`, a
  // self-loop, and a link back from sub to in.
  std::filesystem::create_directory_symlink("sub", root / "in");
  std::filesystem::create_directory_symlink(root / "sub", root / "abs_in");
  std::filesystem::create_directory_symlink(outside.path(), root / "out");
  std::filesystem::create_symlink(outside.path() + "/not-yet", root / "dangling_out");
  std::filesystem::create_symlink("sub/not-yet", root / "dangling_in");
  std::filesystem::create_symlink("out", root / "chain");
  std::filesystem::create_symlink("in/../../", root / "up_via_inside");
  std::filesystem::create_symlink("loop", root / "loop");
  std::filesystem::create_symlink("../in", root / "sub/back");

  const std::string outward = "resolves (via a symlink) outside the workspace root";
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  // Every `..` component is refused, even in a/../b and sub/.. where the path would stay inside.
  // Dangling links are judged by where they would point, so dangling_out is refused while
  // dangling_in is accepted.
  const Case cases[] = {
      {"../x", "`..` may not escape the workspace root"},
      {"a/../b", "`..` may not escape the workspace root"},
      {"sub/..", "`..` may not escape the workspace root"},
      {"/etc/passwd", "absolute paths are not allowed"},
      {"", ""},
      {"./a", ""},
      {"new/dir/a.txt", ""},
      {"sub/file.txt", ""},
      {"in/file.txt", ""},
      {"in/new/x", ""},
      {"abs_in/file.txt", ""},
      {"sub/back/file.txt", ""},
      {"dangling_in", ""},
      {"dangling_in/x", ""},
      {"out", outward},
      {"out/new.txt", outward},
      {"dangling_out", outward},
      {"dangling_out/evil", outward},
      {"chain/x", outward},
      {"up_via_inside/x", outward},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      std::filesystem::path got = resolve_workspace_path(root, c.path);
      EXPECT_EQ(c.refusal, "") << "accepted";
      // An accepted path comes back as root joined with the input as written, with links left
      // unresolved.
      EXPECT_EQ(got, root / c.path);
    } catch (const CodingError& e) {
      EXPECT_EQ(e.kind(), CodingError::Kind::UnsafePath) << e.what();
      EXPECT_EQ(e.what(), "unsafe path " + c.path + ": " + c.refusal);
    }
  }
  // Joining an empty path onto the root appends a separator, so the result is the root with a
  // trailing slash.
  EXPECT_EQ(resolve_workspace_path(root, "").native(), root.native() + "/");

  // A link loop cannot be followed; a root that does not exist cannot be
  // canonicalised.
  try {
    resolve_workspace_path(root, "loop/x");
    ADD_FAILURE();
  } catch (const CodingError& e) {
    // I/O failures name the component that failed, here root/loop, followed by the system message
    // and the error number in the form "(os error N)".
    EXPECT_EQ(e.what(), "workspace I/O failed at " + (root / "loop").string() + ": Too many levels of symbolic links (os error 40)");
  }
  try {
    resolve_workspace_path(root / "missing", "a");
    ADD_FAILURE();
  } catch (const CodingError& e) {
    EXPECT_EQ(e.what(), "workspace I/O failed at " + (root / "missing").string() + ": No such file or directory (os error 2)");
  }
  // No refused or accepted resolution has created anything outside the root.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(ToolText, CombinedCommandOutput) {
  const std::string marker = "\n\xE2\x80\xA6[truncated]";
  // The cap is 65536 bytes. Anything beyond it is dropped and the marker is appended after it.
  const std::string cap(65536, 'a');
  struct Case {
    const char* name;
    std::string out, err, text;
  };
  // Output and error are joined with a line break, unless the output already ends with one or
  // either side is empty. Invalid bytes are replaced. In the last row, 65534 bytes plus a
  // three-byte character would reach byte 65537, past the cap, so the whole character is dropped,
  // not split, and the marker follows byte 65534.
  const Case cases[] = {
      {"output then error on a new line", "a", "b", "a\nb"},
      {"output ending in a line break", "a\n", "b", "a\nb"},
      {"error only", "", "b", "b"},
      {"output only", "a", "", "a"},
      {"invalid bytes", "a\xff", "", "a\xEF\xBF\xBD"},
      {"exactly the cap", cap, "", cap},
      {"one byte over", cap + "b", "", cap + marker},
      {"over through the error", cap, "e", cap + marker},
      {"a three-byte character across the cap", std::string(65534, 'a') + "\xE2\x82\xAC" + "z", "",
       std::string(65534, 'a') + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combine_command_output(c.out, c.err), c.text);
  }
}

TEST(ToolText, ResultsAndSummaries) {
  using namespace std::chrono_literals;
  // A missing exit code with the timeout flag shows the limit in its own unit (120s or 1500ms).
  // Without the flag it reads as a signal. Empty output adds " (no output)" on the same line.
  EXPECT_EQ(render_command_result("", 0, false, 120s), "[exit 0] (no output)");
  EXPECT_EQ(render_command_result("hi\n", 3, false, 120s), "[exit 3]\nhi\n");
  EXPECT_EQ(render_command_result("x", -2, false, 120s), "[exit -2]\nx");
  EXPECT_EQ(render_command_result("x", std::nullopt, true, 120s), "[timed out after 120s; partial output below]\nx");
  EXPECT_EQ(render_command_result("", std::nullopt, true, 1500ms), "[timed out after 1500ms; partial output below] (no output)");
  EXPECT_EQ(render_command_result("", std::nullopt, false, 120s), "[terminated by signal] (no output)");

  // Stderr gets its own "stderr:" section after stdout. When exit is missing, the first flag gives
  // "[terminated] [output truncated]" and the second gives the timed-out header. An empty result
  // gets no "(no output)" suffix here.
  EXPECT_EQ(render_sandbox_result("", "E", 1, false, false), "[exit 1]\nstderr:\nE");
  EXPECT_EQ(render_sandbox_result("1\n", "", 0, false, false), "[exit 0]\n1\n");
  EXPECT_EQ(render_sandbox_result("o", "e", std::nullopt, true, false), "[terminated] [output truncated]\no\nstderr:\ne");
  EXPECT_EQ(render_sandbox_result("", "", std::nullopt, false, true), "[timed out; partial output below]");

  EXPECT_EQ(exit_label(0), "0");
  EXPECT_EQ(exit_label(-1), "-1");
  EXPECT_EQ(exit_label(std::nullopt), "signal");

  std::string two_hundred;
  // Each pass adds "a" plus one two-byte character, so the string has 200 characters in 300 bytes.
  for (int i = 0; i < 100; ++i) two_hundred += "a\xC3\xA9";  // 200 characters, 300 bytes
  // The limit counts characters, not bytes. 200 characters pass unchanged, while 201 keep the
  // first 200 and gain a three-byte suffix.
  EXPECT_EQ(preview_text(two_hundred), two_hundred);
  EXPECT_EQ(preview_text(two_hundred + "z"), two_hundred + "\xE2\x80\xA6");
  EXPECT_EQ(preview_text(""), "");

  // The first eight characters are kept, and a shorter id is returned whole.
  EXPECT_EQ(short_commit_id("0123456789abcdef0123456789abcdef01234567"), "01234567");
  EXPECT_EQ(short_commit_id("abc"), "abc");

  EXPECT_EQ(join_lines_or({}, "(empty)"), "(empty)");
  EXPECT_EQ(join_lines_or({"a"}, "(empty)"), "a");
  // An empty element still adds its own line, so only an empty list yields the fallback.
  EXPECT_EQ(join_lines_or({"a", "", "b"}, "(empty)"), "a\n\nb");
}

TEST(CodingErrorText, EveryVariant) {
  struct Case {
    CodingError error;
    std::string text;
  };
  // Paths have invalid bytes replaced. Git arguments, checkpoint ids and argument values are shown
  // quoted, with quotes, backslashes, tabs and line breaks escaped. Stderr of a failed git run is
  // appended verbatim after a colon and a line break.
  const Case cases[] = {
      {CodingError::io("/w/a\xff.txt", OsError::from_errno(13)), "workspace I/O failed at /w/a\xEF\xBF\xBD.txt: Permission denied (os error 13)"},
      {CodingError::io("/w/.git/id", OsError::background_task_failed()), "workspace I/O failed at /w/.git/id: background task failed"},
      {CodingError::launch("gh", OsError::from_errno(2)), "could not run `gh` (is it installed and on PATH?): No such file or directory (os error 2)"},
      {CodingError::git("git", {"-c", "a\"b\\c\n"}, 1, "/w", "fatal: x\nmore"),
       "git [\"-c\", \"a\\\"b\\\\c\\n\"] failed (exit 1) in /w:\nfatal: x\nmore"},
      {CodingError::unknown_checkpoint("a \"b\"\n"),
       "unknown checkpoint \"a \\\"b\\\"\\n\" for this workspace — list checkpoints before rolling back"},
      {CodingError::edit("/w/a", "search text not found: x"), "cannot edit /w/a: search text not found: x"},
      {CodingError::denied("tool_call.edit_file", "no"), "denied by policy: tool_call.edit_file (no)"},
      {CodingError::unsafe_path("../x", "r"), "unsafe path ../x: r"},
      {CodingError::invalid_argument("remote", "-x\t", "r"), "invalid remote \"-x\\t\": r"},
      {CodingError::exec("spawn deno: boom"), "sandboxed code execution failed: spawn deno: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text);
    // what() and format_coding_error must produce the same text for every variant.
    EXPECT_EQ(format_coding_error(c.error), c.text);
  }
  // debug() renders the Git variant field by field, with each string quoted and escaped.
  EXPECT_EQ(cases[3].error.debug(),
            R"(Git { program: "git", args: ["-c", "a\"b\\c\n"], code: 1, cwd: "/w", stderr: "fatal: x\nmore" })");
}

}  // namespace
}  // namespace kestrune::coding
