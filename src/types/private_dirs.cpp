#include "types/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace kestrune::types {

namespace {

// 0 when `p` is a directory (links followed), else the reason it is not.
int directory_state(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  // The missing tail of the path, deepest first; the walk up stops at the
  // first component that exists.
  std::vector<std::filesystem::path> missing;
  // Not normalised: ".." after a symbolic link means what the system makes
  // of it.
  for (std::filesystem::path p = dir; !p.empty();) {
    if (p.filename().empty() && p.has_relative_path()) {  // a trailing separator
      p = p.parent_path();
      continue;
    }
    int state = directory_state(p);
    if (state == 0) break;
    if (state != ENOENT) {
      ec = std::error_code(state, std::generic_category());
      return false;
    }
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    int err = errno;
    // Made by someone else meanwhile: fine when it is a directory.
    if (err == EEXIST && directory_state(*it) == 0) continue;
    ec = std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category());
    return false;
  }
  return !missing.empty();
}

}  // namespace kestrune::types
