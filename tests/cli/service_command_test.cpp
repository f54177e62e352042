// `kestrune service` through the program with a temporary HOME and a stub
// `launchctl` on PATH that logs its arguments and fails on demand; the
// property list checked by xmllint and Python's plistlib.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audit/chain_fixture.h"
#include "cli/service_command.h"
#include "run_binary.h"
#include "test_paths.h"

namespace kestrune::cli {
namespace {

using audit::testing::command_output;
using kestrune::testing::RunOptions;
using kestrune::testing::RunResult;
using kestrune::testing::run_kestrune;
using kestrune::testing::slurp;
namespace fs = std::filesystem;

// A temporary home for one test: it holds a bin directory with a launchctl stub plus the files the
// stub reads and writes. It runs the program with that home and with that bin directory ahead of
// the inherited PATH.
class ServiceHome {
 public:
  ServiceHome() {
    // The stream is a temporary, so it is closed at the end of its statement; the script is
    // complete before chmod gives it mode 0755, which it needs to be run as a command. The stub
    // tests fail-$1 with the first argument only, so writing "fail-load" makes load fail while
    // unload still succeeds.
    fs::create_directories(dir_.file("bin"));
    // Logs each call; fails with the text of fail-<verb> when that file exists;
    // `list` prints the text of listed.
    std::ofstream(dir_.file("bin/launchctl"))
        << "#!/bin/sh\nd='" << dir_.path().string() << "'\necho \"$*\" >> \"$d/calls\"\n"
        << "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 1; fi\n"
        << "if [ \"$1\" = list ] && [ -f \"$d/listed\" ]; then cat \"$d/listed\"; fi\n";
    ::chmod(dir_.file("bin/launchctl").c_str(), 0755);
  }
  // The location the program must derive from HOME. It matches what service_paths gives for HOME
  // "/h" in the last test.
  std::string plist() const { return dir_.file("Library/LaunchAgents/dev.kestrune.plist"); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_.file(name)) << text; }
  // Returns "" while the stub has never run, so a test can assert that no launchctl call happened
  // without the calls file existing.
  std::string calls() const { return fs::exists(file("calls")) ? slurp(file("calls")) : ""; }
  // args is taken by value so that "service" can be put in front. HOME sends the plist and the log
  // directory into the temporary directory.
  RunResult service(std::vector<std::string> args) const {
    args.insert(args.begin(), "service");
    RunOptions o;
    o.env["HOME"] = dir_.path().string();
    o.env["PATH"] = dir_.file("bin") + ":" + std::getenv("PATH");
    return run_kestrune(args, o);
  }

 private:
  storage::testing::TempDir dir_;
};

// --print-only must describe every step and print the rendered plist, yet create no directory and
// run no launchctl.
TEST(ServiceCommand, PrintOnlyShowsAValidPropertyListAndChangesNothing) {
  ServiceHome h;
  auto r = h.service({"install", "--print-only"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = "would write: " + h.plist() + "\nwould create log dir: " + h.file("Library/Logs/kestrune") +
                           "\nwould run: launchctl load -w " + h.plist() + "\n\n";
  // rfind with position 0 is a starts-with test.
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  // The output is head, then the plist, then one more character; the length drops that last
  // character. For out = head + P + "\n", the substring is exactly P.
  const std::string plist = r.out.substr(head.size(), r.out.size() - head.size() - 1);
  EXPECT_EQ(plist, render_launchd_plist(kestrune::testing::kestrune_binary(), h.file("Library/Logs/kestrune")));
  EXPECT_FALSE(fs::exists(h.file("Library")));
  EXPECT_EQ(h.calls(), "");

  h.write("shown.plist", plist);
  // Two separate parsers check the printed text. xmllint only checks that the XML is well formed,
  // while plistlib must load it as a property list; json.dumps with sort_keys gives a fixed key
  // order for the exact comparison below.
  EXPECT_EQ(command_output("xmllint --noout '" + h.file("shown.plist") + "' 2>&1").status, 0);
  auto parsed = command_output("python3 -c \"import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1], "
                               "'rb')), sort_keys=True))\" '" +
                               h.file("shown.plist") + "'");
  ASSERT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.out, R"({"KeepAlive": true, "Label": "dev.kestrune", "ProgramArguments": [")" +
                            kestrune::testing::kestrune_binary() + R"(", "serve"], "RunAtLoad": true, "StandardErrorPath": ")" +
                            h.file("Library/Logs/kestrune") + R"(/kestrune.err.log", "StandardOutPath": ")" +
                            h.file("Library/Logs/kestrune") + "/kestrune.out.log\"}\n");
}

TEST(ServiceCommand, InstallStatusAndUninstallDriveLaunchctl) {
  ServiceHome h;
  auto first = h.service({"install"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓ installed launchd agent dev.kestrune\n  plist: " + h.plist() + "\n  logs:  " +
                           h.file("Library/Logs/kestrune") +
                           "\n  check: kestrune service status   (or: kestrune doctor)\n");
  EXPECT_EQ(slurp(h.plist()), render_launchd_plist(kestrune::testing::kestrune_binary(), h.file("Library/Logs/kestrune")));
  EXPECT_TRUE(fs::is_directory(h.file("Library/Logs/kestrune")));
  // An install unloads before it loads, so installing again replaces an agent that is already
  // loaded. The calls log shows both steps in that order.
  EXPECT_EQ(h.calls(), "unload " + h.plist() + "\nload -w " + h.plist() + "\n");

  // A failing unload is only a note; a failing load ends the install.
  h.write("fail-unload", "Unload failed: 5: Input/output error\n");
  // The stub's stderr text is quoted after "exit status: 1" in the note, and the install still
  // exits with 0.
  auto again = h.service({"install"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "  (non-fatal) `launchctl unload " + h.plist() +
                           "` failed (exit status: 1): Unload failed: 5: Input/output error\n");
  // fail-unload is still present, so this run meets both failures. The padded text must come back
  // with its outer spaces trimmed, or ": no such service" would not be found.
  h.write("fail-load", "  no such service  \n");
  auto failed = h.service({"install"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("`launchctl load -w " + h.plist() + "` failed (exit status: 1): no such service"),
            std::string::npos)
      << failed.err;
  // A failed load does not remove the plist that was written first.
  EXPECT_TRUE(fs::exists(h.plist()));

  // Status: launchctl's output verbatim, or the not-loaded line.
  h.write("listed", "{\n\t\"Label\" = \"dev.kestrune\";\n};\n");
  EXPECT_EQ(h.service({"status"}).out, "{\n\t\"Label\" = \"dev.kestrune\";\n};\n");
  // Once list fails, status still exits with 0 and prints the fixed not-loaded line instead of the
  // stub's text.
  h.write("fail-list", "Could not find service\n");
  auto unloaded = h.service({"status"});
  EXPECT_EQ(unloaded.status, 0);
  EXPECT_EQ(unloaded.out, "dev.kestrune: not loaded — install with: kestrune service install\n");

  const std::string kept = "  data kept: ~/.kestrune (delete manually if you want a clean slate)\n";
  auto removed = h.service({"uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "✓ uninstalled launchd agent dev.kestrune\n" + kept);
  EXPECT_FALSE(fs::exists(h.plist()));
  // rfind finds the last unload, which is the one uninstall issued, with -w.
  EXPECT_EQ(h.calls().substr(h.calls().rfind("unload")), "unload -w " + h.plist() + "\n");
  // A second uninstall, with the plist already gone, is not an error, and it still prints the
  // data-kept note.
  auto nothing = h.service({"uninstall"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "nothing to do — " + h.plist() + " is not installed\n" + kept);
}

// Calls the renderer directly: &, <, > and ' in either path become XML entities, inside the
// program path and inside both log paths.
TEST(ServiceCommand, RenderingEscapesPathsAndRefusesLeftoverPlaceholders) {
  const std::string plist = render_launchd_plist("/opt/a&b <c>/kestrune", "/home/o'k/Library/Logs/kestrune");
  EXPECT_NE(plist.find("<string>/opt/a&amp;b &lt;c&gt;/kestrune</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>/home/o&apos;k/Library/Logs/kestrune/kestrune.err.log</string>"), std::string::npos);
  try {
    // A placeholder-shaped text that arrives through an argument survives substitution, so the
    // check after rendering rejects it with a types::Error.
    render_launchd_plist("/opt/{{x}}/kestrune", "/l");
    ADD_FAILURE() << "rendered";
  } catch (const types::Error& e) {
    EXPECT_EQ(e.display(), "launchd template still contains unsubstituted placeholders");
  }
  try {
    // service_paths takes an environment lookup. A lookup that returns nullopt for every name
    // stands for an unset HOME.
    service_paths([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    ADD_FAILURE() << "no HOME accepted";
  } catch (const types::Error& e) {
    EXPECT_EQ(e.display(), "$HOME is not set — cannot locate ~/Library");
  }
  auto paths = service_paths([](std::string_view) -> std::optional<std::string> { return "/h"; });
  EXPECT_EQ(paths.plist, "/h/Library/LaunchAgents/dev.kestrune.plist");
  EXPECT_EQ(paths.log_dir, "/h/Library/Logs/kestrune");
}

}  // namespace
}  // namespace kestrune::cli
