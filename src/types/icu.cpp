#include "types/icu.h"

#include <unicode/uvernum.h>

#include "types/shared_library.h"

namespace kestrune::types {

namespace {

// ICU renames every function with its major version (u_charType becomes
// u_charType_72), and the header's macros do the same to the names below:
// SYMBOL_NAME gives the name the library exports.
#define KESTRUNE_ICU_TEXT(x) #x
#define KESTRUNE_ICU_SYMBOL_NAME(x) KESTRUNE_ICU_TEXT(x)

IcuLibrary load() {
  // The ICU the program was compiled against.
  const SharedLibrary so("libicuuc.so." KESTRUNE_ICU_SYMBOL_NAME(U_ICU_VERSION_MAJOR_NUM));
  IcuLibrary lib{};
  so.resolve(lib.char_type, KESTRUNE_ICU_SYMBOL_NAME(u_charType));
  so.resolve(lib.has_binary_property, KESTRUNE_ICU_SYMBOL_NAME(u_hasBinaryProperty));
  so.resolve(lib.is_cntrl, KESTRUNE_ICU_SYMBOL_NAME(u_iscntrl));
  so.resolve(lib.is_print, KESTRUNE_ICU_SYMBOL_NAME(u_isprint));
  so.resolve(lib.to_lower, KESTRUNE_ICU_SYMBOL_NAME(u_tolower));
  so.resolve(lib.str_to_lower, KESTRUNE_ICU_SYMBOL_NAME(u_strToLower));
  return lib;
}

}  // namespace

const IcuLibrary& icu_library() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const IcuLibrary lib = load();
  return lib;
}

}  // namespace kestrune::types

#undef KESTRUNE_ICU_SYMBOL_NAME
#undef KESTRUNE_ICU_TEXT
