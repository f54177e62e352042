#include "types/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "types/error.h"

using kestrune::types::Error;
using kestrune::types::SharedLibrary;

namespace {

// The error text of `f`, or "" when it does not throw Error.
template <typename F>
std::string load_error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(SharedLibrary, ResolvesFunctionsAndNamesWhatIsMissing) {
  const SharedLibrary libc("libc.so.6");
  size_t (*length)(const char*) = nullptr;
  libc.resolve(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("kestrel"), 7u);

  EXPECT_EQ(load_error_of([&] { libc.resolve(length, "no_such_function_here"); }),
            "libc.so.6 lacks no_such_function_here");
  const std::string missing = load_error_of([] { SharedLibrary("libno-such-library.so.9"); });
  EXPECT_EQ(missing.rfind("cannot load libno-such-library.so.9: ", 0), 0u) << missing;
  EXPECT_GT(missing.size(), std::strlen("cannot load libno-such-library.so.9: ")) << "the loader's reason is kept";
}
