#include "backup/archive_library.h"

#include "types/shared_library.h"

namespace kestrune::backup {

namespace {

// The soname of libarchive's current ABI, as Debian's libarchive13 ships it.
constexpr const char* kArchiveSoname = "libarchive.so.13";

ArchiveLibrary load() {
  const types::SharedLibrary so(kArchiveSoname);
  ArchiveLibrary lib{};
  so.resolve(lib.read_new, "archive_read_new");
  so.resolve(lib.read_free, "archive_read_free");
  so.resolve(lib.read_support_filter_gzip, "archive_read_support_filter_gzip");
  so.resolve(lib.read_support_format_tar, "archive_read_support_format_tar");
  so.resolve(lib.read_open_memory, "archive_read_open_memory");
  so.resolve(lib.read_next_header, "archive_read_next_header");
  so.resolve(lib.read_data, "archive_read_data");
  so.resolve(lib.error_string, "archive_error_string");
  so.resolve(lib.entry_pathname, "archive_entry_pathname");
  so.resolve(lib.entry_filetype, "archive_entry_filetype");
  so.resolve(lib.entry_size, "archive_entry_size");
  return lib;
}

}  // namespace

const ArchiveLibrary& archive_library() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const ArchiveLibrary lib = load();
  return lib;
}

}  // namespace kestrune::backup
