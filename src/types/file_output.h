// Files a command writes as its output, and the operating-system errors of
// file work.
//
// An output is written whole or not at all: `FileOutput` writes a
// temporary file beside its target, syncs and closes it (checking both),
// and renames it over the target only then. On any failure the temporary
// file is removed and a file that was at the target is left exactly as it
// was. Targets that are not regular files (a directory, a FIFO, a device, a
// socket) are refused before anything is written; a symbolic link is followed, and the
// regular file it leads to is replaced (the link itself stays). Temporary
// files are registered for removal on an interrupt (types/interrupt_cleanup.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/interrupt_cleanup.h"

namespace kestrune::types {

// An operating-system error. Display: "<strerror> (os error N)".
class FileError : public Error {
 public:
  explicit FileError(int os_error);
  int os_error() const noexcept { return os_error_; }
  Diag diagnostic() const override;

 private:
  int os_error_;
};

// Makes something under a new name in `dir` (the working directory when
// empty): prefix + six characters of [A-Za-z0-9] (from the cryptographic
// random source) + suffix. `make(path)` tries one name and returns 0, or
// the errno of its failure: EEXIST draws another name, up to 65,536 in all
// ("too many temporary files exist"); any other throws FileError. Returns
// the name made.
std::filesystem::path make_under_unique_name(const std::filesystem::path& dir, std::string_view prefix,
                                             std::string_view suffix,
                                             const std::function<int(const std::filesystem::path&)>& make);

// An owner-only (mode 0600 unless given) file that did not exist before,
// created with O_EXCL in `dir` (the working directory when empty) as
// prefix + six characters of [A-Za-z0-9] + suffix. A name that exists is
// drawn again, up to 65,536 attempts ("too many temporary files exist").
// The file is open on `fd`; the caller closes it. It is registered for
// removal on an interrupt until the UniqueFile goes.
struct UniqueFile {
  std::filesystem::path path;
  int fd = -1;
  InterruptRemoval on_interrupt;
};
UniqueFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                              mode_t mode = 0600);

// Writes all of `bytes` to `fd`. Throws FileError.
void write_all(int fd, std::string_view bytes);

// Closes `fd`. Throws FileError when the close reports a write failure.
void close_checked(int fd);

// What a file that is neither a regular file nor a directory is, by its
// mode: "FIFO", "character device", "block device", "socket", else
// "special file".
std::string_view special_file_kind(mode_t mode);

// An output's target refused before anything was written. Display:
// "refusing to write to <path>: it is a FIFO, not a regular file", or
// "... : it leads to <file>, a directory, not a regular file".
class OutputTargetError : public Error {
 public:
  OutputTargetError(const std::filesystem::path& named, const std::filesystem::path& found, std::string_view kind);
};

// Where an output goes: the file a path names, its symbolic links followed.
struct OutputTarget {
  std::filesystem::path path;
  bool exists = false;  // a regular file is there
  mode_t mode = 0;      // its permission bits, when it exists
  uid_t owner = 0;
  gid_t group = 0;
};

// The target of an output at `path`. Throws OutputTargetError when the path
// or where its links lead is there and not a regular file (a directory, a
// FIFO, a device, a socket), and FileError when a link cannot be read
// (ELOOP after 40 links). A path that cannot be looked at is returned as not
// existing: the temporary file's creation or the rename reports it with its
// reason.
OutputTarget resolve_output_target(const std::filesystem::path& path);

struct FileOutputOptions {
  // Permission bits of the new file; the umask applies.
  mode_t mode = 0600;
  // A regular file replaced hands its permission bits (and its owner and
  // group, where this process may set them) to the new file, as writing
  // into it would have kept them.
  bool keep_replaced_mode = false;
};

// One output in the making. Every member throws FileError.
class FileOutput {
 public:
  // Creates the temporary file (".tmp" + six random characters) in the
  // folder of `target.path`.
  explicit FileOutput(OutputTarget target, FileOutputOptions options = {});
  // Removes the temporary file unless committed.
  ~FileOutput();
  FileOutput(FileOutput&& other) noexcept;
  FileOutput& operator=(FileOutput&&) = delete;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  const std::filesystem::path& temp_path() const noexcept { return temp_.path; }
  const std::filesystem::path& target() const noexcept { return target_.path; }

  void write(std::string_view bytes);
  // Syncs and closes the temporary file; commit() does it when not done.
  void finish();
  // Renames the temporary file over the target.
  void commit();

 private:
  friend void commit_file_outputs(std::span<FileOutput*> outputs);
  OutputTarget target_;
  UniqueFile temp_;
  bool committed_ = false;
};

// Writes `bytes` as the file at `path` (resolved, checked, written beside
// it, renamed over it). Throws OutputTargetError or FileError.
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes, FileOutputOptions options = {});

// The folders std::filesystem::create_directories(dir) is about to make:
// removed again (each while empty, the deepest first) when this goes,
// unless kept, so that an output that fails leaves none of them behind.
class MadeFolders {
 public:
  explicit MadeFolders(const std::filesystem::path& dir);
  ~MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  void keep() { folders_.clear(); }

 private:
  std::vector<std::filesystem::path> folders_;  // deepest first
};

// Commits several finished outputs as one: when a rename fails, those
// already made are undone (a replaced file comes back where the file system
// can link it aside first, a new one is removed), then the error is thrown.
void commit_file_outputs(std::span<FileOutput*> outputs);

}  // namespace kestrune::types
