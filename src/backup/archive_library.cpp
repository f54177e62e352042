#include "backup/archive_library.h"

#include <dlfcn.h>

#include <string>

#include "types/error.h"

namespace kestrune::backup {

namespace {

// The soname of libarchive's current ABI, as Debian's libarchive13 ships it.
constexpr const char* kArchiveSoname = "libarchive.so.13";

template <typename F>
void resolve(void* handle, F& slot, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw types::Error(std::string(kArchiveSoname) + " lacks " + name);
  slot = reinterpret_cast<F>(symbol);
}

ArchiveLibrary load() {
  // Never closed: the table lives until exit.
  void* handle = dlopen(kArchiveSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw types::Error(std::string("cannot load ") + kArchiveSoname + ": " + (why ? why : "unknown error"));
  }
  ArchiveLibrary lib{};
  resolve(handle, lib.read_new, "archive_read_new");
  resolve(handle, lib.read_free, "archive_read_free");
  resolve(handle, lib.read_support_filter_gzip, "archive_read_support_filter_gzip");
  resolve(handle, lib.read_support_format_tar, "archive_read_support_format_tar");
  resolve(handle, lib.read_open_memory, "archive_read_open_memory");
  resolve(handle, lib.read_next_header, "archive_read_next_header");
  resolve(handle, lib.read_data, "archive_read_data");
  resolve(handle, lib.error_string, "archive_error_string");
  resolve(handle, lib.entry_pathname, "archive_entry_pathname");
  resolve(handle, lib.entry_filetype, "archive_entry_filetype");
  resolve(handle, lib.entry_size, "archive_entry_size");
  return lib;
}

}  // namespace

const ArchiveLibrary& archive_library() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const ArchiveLibrary lib = load();
  return lib;
}

}  // namespace kestrune::backup
