// Where the tests find the checkout and what the build made. The paths are
// set when the build is configured, in one small unit of their own
// (kestrune_test_paths), so the test sources compile to the same objects in
// every checkout and a second checkout finds them in the compiler cache.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::testing {

// The checkout the tests were built from.
const std::string& source_dir();

// A file of the checkout, by its path below the top ("tests/peers/acp").
std::string source_path(std::string_view relative);

// A file the build made, by its path below the build tree's top
// ("tests/repl/repl_menu_probe").
std::string build_path(std::string_view relative);

// The `kestrune` program the end-to-end cases run: the file that
// KESTRUNE_TEST_BINARY names when it is set (scripts/test points it at the
// optimized build for a second pass), else the one built with the tests.
const std::string& kestrune_binary();

}  // namespace kestrune::testing
