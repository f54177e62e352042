// File helpers of the backup and restore commands: operating-system errors
// as values with their text, whole-file reads, and owner-only files created
// exclusively under fresh random names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "types/error.h"

namespace kestrune::backup {

// Display: "<strerror> (os error N)".
class FileError : public types::Error {
 public:
  explicit FileError(int os_error);
  int os_error() const noexcept { return os_error_; }
  types::Diag diagnostic() const override;

 private:
  int os_error_;
};

// The whole file, following symbolic links. Throws FileError.
std::string read_whole_file(const std::filesystem::path& path);

// An owner-only (0600) file that did not exist before, created with
// O_EXCL in `dir` (the working directory when empty) as
// prefix + six characters of [A-Za-z0-9] + suffix. A name that exists is
// drawn again, up to 65,536 attempts ("too many temporary files exist").
// The file is open on `fd`; the caller closes it.
struct UniqueFile {
  std::filesystem::path path;
  int fd = -1;
};
UniqueFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);

// Writes all of `bytes` to `fd`. Throws FileError.
void write_all(int fd, std::string_view bytes);

// Closes `fd`. Throws FileError when the close reports a write failure.
void close_checked(int fd);

}  // namespace kestrune::backup
