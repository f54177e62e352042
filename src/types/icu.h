// ICU's character functions, loaded when a caller first needs them instead
// of at start-up.
//
// Linking libicuuc maps it (and its data library) into every run of the
// program, and the dynamic loader relocates it before main: about 0.5 MB
// resident in a server that may never classify a character. Callers reach
// ICU only through this table, filled by dlopen on its first use. An ICU
// function a caller starts to use is added here. ICU's inline macros
// (U8_NEXT, U16_APPEND, ...) need no table.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace kestrune::types {

struct IcuLibrary {
  decltype(&::u_charType) char_type;
  decltype(&::u_hasBinaryProperty) has_binary_property;
  decltype(&::u_iscntrl) is_cntrl;
  decltype(&::u_isprint) is_print;
  decltype(&::u_tolower) to_lower;
  decltype(&::u_strToLower) str_to_lower;
};

// The loaded library; throws types::Error when it cannot be loaded (the
// next call tries again).
const IcuLibrary& icu_library();

}  // namespace kestrune::types
