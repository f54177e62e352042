// What the program-level output table cannot show of file outputs: the
// modes a replaced file hands on, and outputs committed together undone
// when a later rename fails.
#include "types/file_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/scoped_fixtures.h"

namespace kestrune::types {
namespace {

namespace fs = std::filesystem;

// Fixes the umask at 022 for each test so expected modes do not depend on the environment, and
// restores it afterwards.
class FileOutputs : public ::testing::Test {
 protected:
  void SetUp() override { old_umask = ::umask(022); }
  void TearDown() override { ::umask(old_umask); }
  // chmod after writing sets the exact mode, free of the umask.
  void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string text_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // Keeps only the permission and special bits, and gives 0 if the path cannot be stat'ed.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(root), {})); }

  storage::testing::TempDir dir;
  // Declared after `dir`, so the reference is bound once the directory exists.
  const fs::path& root = dir.path();
  mode_t old_umask = 0;
};

// New file: 0666 less the umask 022 gives 0644. With keep_replaced_mode, a replaced file keeps its
// 0640, while default options give 0600 even over a 0640 file.
TEST_F(FileOutputs, ModesOfNewAndReplacedFiles) {
  struct Case {
    std::string name;
    bool exists;
    FileOutputOptions options;
    unsigned want;
  };
  const Case cases[] = {
      {"new, usual mode", false, {.mode = 0666, .keep_replaced_mode = true}, 0644},  // less the umask
      {"replaced, keeps its mode", true, {.mode = 0666, .keep_replaced_mode = true}, 0640},
      {"replaced, owner-only output", true, {}, 0600},
  };
  for (const Case& c : cases) {
    fs::path target = root / (c.name + ".out");
    if (c.exists) put(target, "old", 0640);
    write_file_replacing(target, "new", c.options);
    EXPECT_EQ(text_of(target), "new") << c.name;
    EXPECT_EQ(mode_of(target), c.want) << c.name;
  }
}

TEST_F(FileOutputs, OutputsCommittedTogetherAreUndoneWhenOneRenameFails) {
  put(root / "replaced", "old");
  // All three targets are resolved before the directory appears, so the check passes and only the
  // later rename meets the directory.
  FileOutput replaced(resolve_output_target(root / "replaced"));
  FileOutput created(resolve_output_target(root / "created"));
  FileOutput failing(resolve_output_target(root / "in-the-way"));
  // A directory that came after the target was checked: the rename fails.
  fs::create_directory(root / "in-the-way");
  // Writing only fills each output's temporary file, and nothing reaches a target until the
  // commit.
  for (FileOutput* o : {&replaced, &created, &failing}) o->write("new");
  std::array<FileOutput*, 3> all{&replaced, &created, &failing};
  try {
    commit_file_outputs(all);
    FAIL() << "expected the rename over a directory to fail";
  } catch (const FileError& e) {
    // The failure surfaces as FileError carrying the OS error of the rename over a directory.
    EXPECT_EQ(e.os_error(), EISDIR);
  }
  // The outputs committed before the failure are rolled back: the replaced file holds its old text
  // again and the created one is gone.
  EXPECT_EQ(text_of(root / "replaced"), "old");
  EXPECT_FALSE(fs::exists(root / "created"));
  EXPECT_TRUE(fs::is_directory(root / "in-the-way"));
  // The failing output's temporary file goes with it.
  { FileOutput gone = std::move(failing); }
  EXPECT_EQ(entries(), 2u) << "only the old file and the directory are left";
}

}  // namespace
}  // namespace kestrune::types
