// File helpers of the backup and restore commands: whole-file reads, and
// the operating-system errors and owner-only unique files of
// types/file_output.h under the names this module has always used. Files
// a user hands in (key files, the configuration directory, the archive) are
// read with types::read_input_file and the bound of their kind.
#pragma once

#include <filesystem>
#include <string>

#include "types/file_output.h"

namespace kestrune::backup {

using types::close_checked;
using types::create_unique_file;
using types::FileError;
using types::UniqueFile;
using types::write_all;

// The whole file, following symbolic links, without a bound: only for a
// file the command made itself (the store's snapshot). Throws FileError.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace kestrune::backup
