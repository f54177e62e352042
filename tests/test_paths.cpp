/*
 * Builds the paths the tests use from constants defined in a generated unit. The source directory
 * is copied once and cached. Build paths are joined on every call. The program under test is
 * chosen once, preferring a non-empty KESTRUNE_TEST_BINARY.
 */
#include "test_paths.h"

#include <cstdlib>

namespace kestrune::testing {

namespace paths_detail {
// Defined in the unit the build generates (cmake/KestruneModule.cmake).
extern const char* const kSourceDir;
extern const char* const kBuildDir;
extern const char* const kBuiltKestrune;
}  // namespace paths_detail

const std::string& source_dir() {
  static const std::string dir = paths_detail::kSourceDir;
  return dir;
}

std::string source_path(std::string_view relative) { return source_dir() + "/" + std::string(relative); }

std::string build_path(std::string_view relative) {
  return std::string(paths_detail::kBuildDir) + "/" + std::string(relative);
}

const std::string& kestrune_binary() {
  static const std::string binary = [] {
    // The variable is read only on the first call. An empty value counts as unset, and later
    // changes to the variable have no effect.
    const char* chosen = std::getenv("KESTRUNE_TEST_BINARY");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : paths_detail::kBuiltKestrune);
  }();
  return binary;
}

}  // namespace kestrune::testing
