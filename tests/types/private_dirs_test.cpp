#include "types/private_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrune::types {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class PrivateDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-dirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  mode_t old_umask = 0;
};

TEST_F(PrivateDirs, CreatesOwnerOnlyAndLeavesExistingModes) {
  std::filesystem::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  struct Case {
    const char* name;
    std::filesystem::path dir;
    bool created;
    std::vector<std::pair<std::filesystem::path, unsigned>> modes;
  };
  const std::vector<Case> cases = {
      {"missing ancestors too", root / "a/b/c", true, {{root, 0755u}, {root / "a", 0700u}, {root / "a/b/c", 0700u}}},
      {"below an existing open directory", root / "open/x/", true, {{root / "open", 0755u}, {root / "open/x", 0700u}}},
      {"dot-dot components", root / "open/y/../z", true, {{root / "open/y", 0700u}, {root / "open/z", 0700u}}},
      {"existing directory kept as it is", root / "open", false, {{root / "open", 0755u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    EXPECT_EQ(create_private_directories(c.dir, ec), c.created);
    EXPECT_FALSE(ec) << ec.message();
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(mode_of(path), mode) << path;
  }
}

TEST_F(PrivateDirs, FailsOnAFileInTheWayAndTheUmaskOnlyNarrows) {
  std::ofstream(root / "file") << "x";
  std::error_code ec;
  EXPECT_FALSE(create_private_directories(root / "file/sub", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_FALSE(create_private_directories(root / "file", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);

  ::umask(077);
  EXPECT_TRUE(create_private_directories(root / "strict", ec));
  EXPECT_EQ(mode_of(root / "strict"), 0700u);
  ::umask(0);
  EXPECT_TRUE(create_private_directories(root / "lax", ec));
  EXPECT_EQ(mode_of(root / "lax"), 0700u);
}

}  // namespace
}  // namespace kestrune::types
