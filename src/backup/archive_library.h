// libarchive, loaded when a command first reads an archive instead of at
// start-up.
//
// Linking libarchive maps it and the libraries it depends on (libxml2,
// nettle, the compressors, ...) into every run of the program, a server
// that never restores a backup or updates itself among them. Archive
// readers reach libarchive only through this table, filled by dlopen on its
// first use. A libarchive function a reader starts to use is added here.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace kestrune::backup {

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_size) entry_size;
};

// The loaded library; throws types::Error when it cannot be loaded (the
// next call tries again).
const ArchiveLibrary& archive_library();

}  // namespace kestrune::backup
