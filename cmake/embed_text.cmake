# Turns one file into a C++ source holding its exact bytes as a
# std::string_view, so a document can ship inside the executable.
# Usage: cmake -DIN=<file> -DOUT=<generated .cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
get_filename_component(source_name "${IN}" NAME)
set(content "// Generated from ${source_name} by cmake/embed_text.cmake; do not edit.
#include <string_view>

namespace ${NAMESPACE} {

namespace {
const unsigned char kBytes[] = {
    ${bytes}0x00};
}  // namespace

extern const std::string_view ${SYMBOL};
const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(kBytes), ${size});

}  // namespace ${NAMESPACE}
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
