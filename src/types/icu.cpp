#include "types/icu.h"

#include <dlfcn.h>

#include <string>

#include <unicode/uvernum.h>

#include "types/error.h"

namespace kestrune::types {

namespace {

// ICU renames every function with its major version (u_charType becomes
// u_charType_72), and the header's macros do the same to the names below:
// SYMBOL_NAME gives the name the library exports.
#define KESTRUNE_ICU_TEXT(x) #x
#define KESTRUNE_ICU_SYMBOL_NAME(x) KESTRUNE_ICU_TEXT(x)

// The soname of the ICU the program was compiled against.
const std::string& soname() {
  static const std::string name = "libicuuc.so." KESTRUNE_ICU_SYMBOL_NAME(U_ICU_VERSION_MAJOR_NUM);
  return name;
}

template <typename F>
void resolve(void* handle, F& slot, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw Error(soname() + " lacks " + name);
  slot = reinterpret_cast<F>(symbol);
}

IcuLibrary load() {
  // Never closed: the table lives until exit.
  void* handle = dlopen(soname().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw Error("cannot load " + soname() + ": " + (why ? why : "unknown error"));
  }
  IcuLibrary lib{};
  resolve(handle, lib.char_type, KESTRUNE_ICU_SYMBOL_NAME(u_charType));
  resolve(handle, lib.has_binary_property, KESTRUNE_ICU_SYMBOL_NAME(u_hasBinaryProperty));
  resolve(handle, lib.is_cntrl, KESTRUNE_ICU_SYMBOL_NAME(u_iscntrl));
  resolve(handle, lib.is_print, KESTRUNE_ICU_SYMBOL_NAME(u_isprint));
  resolve(handle, lib.to_lower, KESTRUNE_ICU_SYMBOL_NAME(u_tolower));
  resolve(handle, lib.str_to_lower, KESTRUNE_ICU_SYMBOL_NAME(u_strToLower));
  return lib;
}

}  // namespace

const IcuLibrary& icu_library() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const IcuLibrary lib = load();
  return lib;
}

}  // namespace kestrune::types
