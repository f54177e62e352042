/*
 * Wraps dlopen and dlsym and turns each failure into an Error that names the library. No dlclose
 * appears here.
 */
#include "types/shared_library.h"

#include <dlfcn.h>

#include <utility>

#include "types/error.h"

namespace kestrune::types {

SharedLibrary::SharedLibrary(std::string soname)
    : soname_(std::move(soname)), handle_(dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw Error("cannot load " + soname_ + ": " + (why ? why : "unknown error"));
  }
}

void* SharedLibrary::symbol(const char* name) const {
  void* found = dlsym(handle_, name);
  if (found == nullptr) throw Error(soname_ + " lacks " + name);
  return found;
}

}  // namespace kestrune::types
