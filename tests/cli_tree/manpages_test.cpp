// Man pages: the files, their names and references, `mandoc -T lint` over
// every page (and over texts that need roff escapes), and the command.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/commands.h"
#include "cli/manpages.h"
#include "cli_tree/subprocess.h"
#include "types/error.h"
#include "test_paths.h"

using namespace kestrune::cli;
using namespace kestrune::cli_tree_testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(ManPages, OnePagePerFirstLevelCommandInDeclarationOrder) {
  TempDir dir;
  const Command tree = build_cli_command();
  const auto out = dir.path() / "a" / "b";  // missing parents are created
  auto written = write_man_pages(tree, out);

  std::vector<std::string> expected = {"kestrune.1"};
  for (const auto& sub : tree.subcommands()) expected.push_back("kestrune-" + sub.name() + ".1");
  EXPECT_EQ(names(written), expected);
  EXPECT_EQ(written.size(), 32u);
  for (const auto& p : written) EXPECT_EQ(p.parent_path(), out);

  // The program's page refers to the pages written, by their file names;
  // hidden commands have pages but are not listed.
  const std::string top = slurp(out / "kestrune.1");
  EXPECT_EQ(top.rfind(".TH \"kestrune\" 1 \"2026-12-01\" \"kestrune 1.35.0\"\n", 0), 0u) << top.substr(0, 80);
  EXPECT_NE(top.find("kestrune\\-self\\-update(1)"), std::string::npos);
  EXPECT_NE(top.find("kestrune\\-audit(1)"), std::string::npos);
  EXPECT_EQ(top.find("kestrune\\-completions(1)"), std::string::npos);
  EXPECT_NE(top.find(".SH VERSION\nv1.35.0\n"), std::string::npos);

  // A subcommand's page: its own name in title and NAME, the invocation in
  // the synopsis, its options, the global --config, and references to its
  // own subcommands.
  const std::string hotl = slurp(out / "kestrune-hotl.1");
  EXPECT_EQ(hotl.rfind(".TH \"hotl\" 1 \"2026-12-01\"", 0), 0u);
  EXPECT_NE(hotl.find(".SH NAME\nhotl \\- Administer"), std::string::npos);
  EXPECT_NE(hotl.find(".SH SYNOPSIS\n\\fBkestrune\\-hotl\\fR"), std::string::npos);
  EXPECT_NE(hotl.find("\\fB\\-\\-api\\-base\\fR \\fI<API_BASE>\\fR"), std::string::npos);
  EXPECT_NE(hotl.find("[env: KESTRUNE_API_BASE]"), std::string::npos);
  EXPECT_NE(hotl.find("\\fB\\-\\-config\\fR"), std::string::npos);
  EXPECT_NE(hotl.find("hotl\\-policy(1)"), std::string::npos);
  EXPECT_EQ(hotl.find(".SH VERSION"), std::string::npos);
  EXPECT_EQ(hotl.find("\\fB\\-V\\fR"), std::string::npos);

  const std::string restore = slurp(out / "kestrune-restore.1");
  EXPECT_NE(restore.find("\\fB\\-\\-restore\\-db\\fR [\\fI<RESTORE_DB>\\fR]"), std::string::npos);

  // Writing again replaces the files with the same content.
  auto again = write_man_pages(tree, out);
  EXPECT_EQ(again, written);
  EXPECT_EQ(slurp(out / "kestrune.1"), top);
}

TEST(ManPages, EveryPagePassesMandocLint) {
  const std::string mandoc = find_program("mandoc");
  ASSERT_FALSE(mandoc.empty()) << "mandoc is not installed (scripts/setup installs it)";
  TempDir dir;

  // Texts that need escaping: a line-leading dot and quote, backslashes,
  // hyphens, non-ASCII characters, long words and paragraphs.
  Command odd("odd");
  odd.about(".dot first and 'quoted' — with a \\backslash and ✓ marks")
      .long_about(
          "'Quote first.\n\n.Dot first paragraph with -flags and --long-flags that runs on for "
          "well over eighty bytes so that it has to be filled onto several lines.\n\n"
          "https://example.invalid/a/very/long/address/that/is/one/word/of/more/than/eighty/bytes/long/x");
  odd.arg(Arg::option("weird_value").default_value("\\n").help(".starts with a dot"));
  odd.arg(Arg::positional("item").choices({"a", "b"}).help("'starts with a quote"));
  Command root("kestrune");
  root.arg(Arg::option("config").global().help("Path"));
  root.subcommand(std::move(odd)).subcommand_required().version("1.35.0").about("Kestrune CLI");

  // Style notes (lower-case titles) are not faults of the pages.
  std::vector<std::string> argv = {mandoc, "-T", "lint", "-W", "warning"};
  for (const auto& p : write_man_pages(build_cli_command(), dir.path() / "real")) argv.push_back(p);
  for (const auto& p : write_man_pages(root, dir.path() / "odd")) argv.push_back(p);
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // The escapes themselves, in the page of the odd command.
  const std::string page = slurp(dir.path() / "odd" / "kestrune-odd.1");
  EXPECT_NE(page.find("\\[u2014]"), std::string::npos);
  EXPECT_NE(page.find("\\ebackslash"), std::string::npos);
  EXPECT_NE(page.find("\\&'Quote first."), std::string::npos);
  EXPECT_NE(page.find("\\&.Dot first"), std::string::npos);
}

TEST(ManPages, AFileWhereTheDirectoryShouldBeFails) {
  TempDir dir;
  const auto file = dir.path() / "taken";
  spit(file, "x");
  try {
    write_man_pages(build_cli_command(), file);
    FAIL() << "expected an error";
  } catch (const kestrune::types::Error& e) {
    auto chain = kestrune::types::error_chain(e);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "create output directory " + file.string());
    EXPECT_NE(chain[1].find("(os error "), std::string::npos) << chain[1];  // the system's reason
  }
  EXPECT_EQ(slurp(file), "x");
}

TEST(ManPages, AnUnwritablePageNamesItsFile) {
  TempDir dir;
  // A directory in the place of one page: refused before any page is
  // written, the pages before it included.
  const fs::path page = dir.path() / "kestrune-smoke.1";
  fs::create_directories(page);
  try {
    write_man_pages(build_cli_command(), dir.path());
    FAIL() << "expected an error";
  } catch (const kestrune::types::Error& e) {
    EXPECT_EQ(kestrune::types::error_chain(e),
              (std::vector<std::string>{"write " + page.string(),
                                        "refusing to write to " + page.string() +
                                            ": it is a directory, not a regular file"}));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "kestrune.1"));
  EXPECT_FALSE(fs::exists(dir.path() / "kestrune-serve.1"));
  EXPECT_TRUE(fs::is_directory(page));
}

// The arm through the program: "wrote <path>" per page, in order, into
// "man" under the working directory by default.
TEST(ManPages, TheCommandPrintsOneLinePerPage) {
  TempDir dir;
  auto r = run({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" manpages", "sh", dir.path().string(), kestrune::testing::kestrune_binary()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string expected = "wrote man/kestrune.1\n";
  const Command tree = build_cli_command();
  for (const auto& sub : tree.subcommands()) expected += "wrote man/kestrune-" + sub.name() + ".1\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "man" / "kestrune-tasks.1"));

  auto failed = run({kestrune::testing::kestrune_binary(), "manpages", (dir.path() / "man" / "kestrune.1").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("Error: create output directory"), std::string::npos) << failed.err;
}

}  // namespace
