/*
 * Replaces files by writing each one to a uniquely named temporary file in the target's directory,
 * then flushing, closing and renaming it over the target. resolve_output_target follows symlinks
 * itself so that the rename replaces the final file rather than a link, and refuses directories
 * and special files. FileOutput owns the temporary file and removes it unless commit succeeded.
 * commit_file_outputs commits several outputs in order and, on a failure, tries to put back the
 * files that earlier commits replaced. MadeFolders records the directories of a path that do not
 * exist yet and tries to remove them when it is destroyed.
 */
#include "types/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "types/utf8.h"

namespace kestrune::types {

namespace fs = std::filesystem;

namespace {

// 62 characters, which is why random_unique_name_part rejects bytes of 248 and above.
constexpr std::string_view kUniqueNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxUniqueNameAttempts = 65536;
// As many links as the kernel follows in one path lookup.
constexpr int kMaxOutputLinks = 40;

// Draws 16 random bytes at a time and keeps those below 248 until six characters are chosen. A
// batch with too few usable bytes causes another draw, and a failing random source throws.
std::string random_unique_name_part() {
  std::string out;
  while (out.size() < 6) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw Error("random source failed");
    for (unsigned char c : b) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (c < 248 && out.size() < 6) out.push_back(kUniqueNameAlphabet[c % kUniqueNameAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace

// `make` returns 0 or an errno value. EEXIST retries with a fresh name, any other errno throws
// FileError, and 65536 collisions in a row throw Error. An empty dir gives a bare name, relative
// to the working directory.
fs::path make_under_unique_name(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                const std::function<int(const fs::path&)>& make) {
  for (int attempt = 0; attempt < kMaxUniqueNameAttempts; ++attempt) {
    const std::string name = std::string(prefix) + random_unique_name_part() + std::string(suffix);
    fs::path path = dir.empty() ? fs::path(name) : dir / name;
    const int err = make(path);
    if (err == 0) return path;
    if (err != EEXIST) throw FileError(err);
  }
  throw Error("too many temporary files exist");
}

// Called for modes that are neither regular files nor directories; "special file" covers every
// other kind.
std::string_view special_file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

namespace {

// The text reads "refusing to write to X: it is a directory, not a regular file", or, when links
// were followed, "...: it leads to Y, a FIFO, not a regular file".
std::string refusal_text(const fs::path& named, const fs::path& found, std::string_view kind) {
  std::string text = "refusing to write to " + path_text(named) + ": ";
  if (named == found) {
    text += "it is a ";
  } else {
    text += "it leads to " + path_text(found) + ", a ";
  }
  text += kind;
  text += ", not a regular file";
  return text;
}

// A second name for the file at `path`, beside it, so that it can be put
// back; empty when the file system cannot link it.
fs::path link_aside(const fs::path& path) {
  try {
    // Makes a hard link named ".tmp" plus six characters in the same directory. Any Error raised
    // here, FileError included, becomes an empty path.
    return make_under_unique_name(path.parent_path(), ".tmp", "", [&](const fs::path& aside) {
      return ::link(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
    });
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

// On Linux, os_error 2 gives "No such file or directory (os error 2)".
FileError::FileError(int os_error)
    : Error(std::system_category().message(os_error) + " (os error " + std::to_string(os_error) + ")"),
      os_error_(os_error) {}

// Renders as Os { code: 2, message: "..." }.
Diag FileError::diagnostic() const {
  return Diag::record("Os", {{"code", Diag::integer(os_error_)},
                             {"message", Diag::text(std::system_category().message(os_error_))}});
}

// O_EXCL makes open fail with EEXIST on a taken name, so make_under_unique_name tries another name
// and never reuses an existing file.
UniqueFile create_unique_file(const fs::path& dir, std::string_view prefix, std::string_view suffix, mode_t mode) {
  UniqueFile file;
  make_under_unique_name(dir, prefix, suffix, [&](const fs::path& path) {
    // Created and registered under one hold: an interrupt finds it either
    // not made yet or registered.
    std::unique_lock hold = hold_interrupt_cleanup();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    file = UniqueFile{path, fd, InterruptRemoval(hold, {path})};
    return 0;
  });
  return file;
}

// Loops over partial writes and retries after EINTR; any other failure throws with that errno.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void close_checked(int fd) {
  // An EINTR from close is treated as success.
  if (::close(fd) != 0 && errno != EINTR) throw FileError(errno);
}

OutputTargetError::OutputTargetError(const fs::path& named, const fs::path& found, std::string_view kind)
    : Error(refusal_text(named, found, kind)) {}

// Follows links one at a time with lstat, resolving a relative link text against the link's own
// directory. The first name that lstat fails on, for any reason, is returned as a target that does
// not exist. A regular file returns its permission bits and owner. A chain of 40 links is
// followed; a 41st gives ELOOP.
OutputTarget resolve_output_target(const fs::path& path) {
  fs::path at = path;
  for (int links = 0; links <= kMaxOutputLinks; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {at};
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path to = fs::read_symlink(at, ec);
      if (ec) throw FileError(ec.value());
      at = to.is_absolute() ? to : at.parent_path() / to;
      continue;
    }
    if (S_ISREG(st.st_mode)) return {at, true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    throw OutputTargetError(path, at, S_ISDIR(st.st_mode) ? "directory" : special_file_kind(st.st_mode));
  }
  throw FileError(ELOOP);
}

FileOutput::FileOutput(OutputTarget target, FileOutputOptions options) : target_(std::move(target)) {
  // Creating the file in the target's directory keeps the later rename within one directory. An
  // empty parent makes create_unique_file use the working directory.
  temp_ = create_unique_file(target_.path.parent_path(), ".tmp", "", options.mode);
  if (options.keep_replaced_mode && target_.exists) {
    // Owner first: a change of owner clears the set-id bits.
    (void)!::fchown(temp_.fd, target_.owner, target_.group);
    // A failed fchown is ignored, but a failed fchmod closes and removes the temporary file before
    // it throws.
    if (::fchmod(temp_.fd, target_.mode) != 0) {
      int err = errno;
      ::close(temp_.fd);
      ::unlink(temp_.path.c_str());
      throw FileError(err);
    }
  }
}

// An output that was never committed closes its descriptor and deletes its temporary file, which
// leaves the target untouched.
FileOutput::~FileOutput() {
  if (committed_) return;
  if (temp_.fd >= 0) ::close(temp_.fd);
  if (!temp_.path.empty()) ::unlink(temp_.path.c_str());
}

// The source is marked committed, with no descriptor and no path, so its destructor does nothing.
FileOutput::FileOutput(FileOutput&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), committed_(other.committed_) {
  other.temp_.fd = -1;
  other.temp_.path.clear();
  other.committed_ = true;
}

void FileOutput::write(std::string_view bytes) { write_all(temp_.fd, bytes); }

// Can be called more than once, since the descriptor is -1 after the first call. fsync runs before
// close so that the data is on disk before any rename.
void FileOutput::finish() {
  if (temp_.fd < 0) return;
  if (::fsync(temp_.fd) != 0) throw FileError(errno);
  close_checked(std::exchange(temp_.fd, -1));
}

void FileOutput::commit() {
  finish();
  // When rename fails, committed_ stays false, so the destructor removes the temporary file.
  if (::rename(temp_.path.c_str(), target_.path.c_str()) != 0) throw FileError(errno);
  committed_ = true;
}

// If any step throws, the destructor of `output` removes the temporary file and the file at `path`
// is unchanged.
void write_file_replacing(const fs::path& path, std::string_view bytes, FileOutputOptions options) {
  FileOutput output(resolve_output_target(path), options);
  output.write(bytes);
  output.commit();
}

MadeFolders::MadeFolders(const fs::path& dir) {
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    folders_.push_back(p);
    if (p == p.parent_path()) break;
  }
}

MadeFolders::~MadeFolders() {
  for (const auto& f : folders_) ::rmdir(f.c_str());
}

// Every output is finished first, so a write or flush error surfaces before any target is
// replaced. Each existing target is then given a second name. If a commit fails, the outputs from
// the failing one onward only lose their second name. Earlier ones get their old file renamed
// back, or their new file deleted if no target existed before. If no second name could be made for
// an existing target, its new content stays. The error is then rethrown.
void commit_file_outputs(std::span<FileOutput*> outputs) {
  for (FileOutput* o : outputs) o->finish();
  std::vector<fs::path> aside(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i]->target_.exists) aside[i] = link_aside(outputs[i]->target_.path);
  }
  size_t done = 0;
  // `done` counts the commits that returned, which splits the rollback loop into outputs already
  // replaced and outputs not yet replaced.
  try {
    for (; done < outputs.size(); ++done) outputs[done]->commit();
  } catch (...) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      const fs::path& target = outputs[i]->target_.path;
      if (i >= done) {
        if (!aside[i].empty()) ::unlink(aside[i].c_str());
      } else if (!aside[i].empty()) {
        // Should the rename fail, the old file stays under its second name.
        ::rename(aside[i].c_str(), target.c_str());
      } else if (!outputs[i]->target_.exists) {
        ::unlink(target.c_str());
      }
    }
    throw;
  }
  // All commits succeeded, so the old files' second names are no longer needed.
  for (const fs::path& p : aside) {
    if (!p.empty()) ::unlink(p.c_str());
  }
}

}  // namespace kestrune::types
