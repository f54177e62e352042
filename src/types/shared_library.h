// A shared library opened with dlopen on first use instead of linked, for
// libraries a run of the program may never need (the HTTP client's libcurl,
// the archive reader, ICU). It stays open for the rest of the process: what
// it handed out (functions, threads it started) may outlive every user.
#pragma once

#include <string>

namespace kestrune::types {

class SharedLibrary {
 public:
  // Opens `soname`; throws Error "cannot load <soname>: <why>".
  explicit SharedLibrary(std::string soname);

  // Sets `slot` to the library's function `name`; throws Error
  // "<soname> lacks <name>".
  template <typename F>
  void resolve(F& slot, const char* name) const {
    slot = reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;

  std::string soname_;
  void* handle_;
};

}  // namespace kestrune::types
