/*
 * Reads and writes workspace files with plain POSIX calls. read_text_file reads a whole file and
 * insists on UTF-8. write_file_beneath resolves the target's parent, then walks down from a
 * descriptor of the canonical root, opening each directory without following links. It creates a
 * uniquely named temporary file in the final directory, writes it and renames it over the target.
 * Fd owns each descriptor, so every early throw closes it.
 */
#include "coding/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "coding/coding_error.h"
#include "coding/governed.h"
#include "coding/workspace_path.h"
#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::coding::detail {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes and reports close's errno (0 when fine).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string random_token() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  types::os_random_bytes(bytes, sizeof bytes);
  std::string out;
  // Each random byte is reduced modulo 36 into the alphabet, giving eight lowercase letters or
  // digits.
  for (unsigned char b : bytes) out += kChars[b % 36];
  return out;
}

// The directory `rel` below `root_fd`, made where missing; no component may
// be a link. Returns its descriptor, or errno.
Fd open_or_make_dirs(const Fd& root_fd, const std::filesystem::path& rel, int& err) {
  // The walk works on a duplicate, so the caller's root descriptor stays open and owned by the
  // caller.
  Fd dir(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) {
    err = errno;
    return Fd();
  }
  for (const auto& component : rel) {
    if (component.empty() || component == ".") continue;
    // O_NOFOLLOW and O_DIRECTORY make the open fail when a component is a link or not a directory,
    // so the walk cannot leave the tree it started in.
    Fd next(::openat(dir.get(), component.c_str(), kDirFlags));
    if (!next && errno == ENOENT) {
      // EEXIST is tolerated when the directory appears between the failed open and the mkdir; the
      // component is then opened again with the same flags.
      if (::mkdirat(dir.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
        err = errno;
        return Fd();
      }
      next = Fd(::openat(dir.get(), component.c_str(), kDirFlags));
    }
    if (!next) {
      err = errno;
      return Fd();
    }
    dir = std::move(next);
  }
  return dir;
}

int write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // write may write fewer bytes than asked or be interrupted, so the loop retries until
    // everything is written or a real error comes back.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw CodingError::io(path, OsError::from_errno(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CodingError::io(path, OsError::from_errno(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Content that is not UTF-8 is reported as Io with errno 0 and a text of its own.
  if (!types::is_valid_utf8(bytes)) throw CodingError::io(path, OsError{0, "stream did not contain valid UTF-8"});
  return bytes;
}

void write_file_beneath(const std::filesystem::path& canonical_root, const std::filesystem::path& relative,
                        const std::filesystem::path& target, const std::string& content) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") throw CodingError::io(target, OsError::from_errno(EISDIR));
  const std::filesystem::path parent = target.parent_path();

  std::filesystem::path where = follow_links(parent);
  // The parent is checked where its links lead, so a link inside the workspace pointing outside is
  // refused before anything is created.
  if (!is_within(where, canonical_root)) {
    throw CodingError::unsafe_path(relative, "resolves (via a symlink) outside the workspace root");
  }
  Fd root_fd(::open(canonical_root.c_str(), kDirFlags));
  if (!root_fd) throw CodingError::io(parent, OsError::from_errno(errno));
  int err = 0;
  // For example, root /w and resolved parent /w/src/a give src/a. The root itself gives ".", which
  // the walk skips.
  Fd dir = open_or_make_dirs(root_fd, where.lexically_relative(canonical_root), err);
  if (!dir) throw CodingError::io(parent, OsError::from_errno(err));

  std::string temp_name;
  Fd temp;
  // Up to 16 names are tried. Only a name clash (EEXIST) draws a new token; any other error stops
  // the loop and is thrown at the temporary path.
  for (int attempt = 0; attempt < 16 && !temp; ++attempt) {
    temp_name = edit_temporary_name(name.native(), random_token());
    temp = Fd(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!temp && errno != EEXIST) break;
  }
  const std::filesystem::path temp_path = parent / temp_name;
  if (!temp) throw CodingError::io(temp_path, OsError::from_errno(errno));

  auto discard = [&](int error_number, const std::filesystem::path& at) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    throw CodingError::io(at, OsError::from_errno(error_number));
  };
  if (int e = write_all(temp.get(), content); e != 0) discard(e, temp_path);
  // close is checked because its failure can mean the content never reached the file.
  if (int e = temp.close(); e != 0) discard(e, temp_path);
  // The rename stays within one directory descriptor, so the target's name is swapped to the new
  // content in a single step rather than written in place.
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) discard(errno, target);
}

}  // namespace kestrune::coding::detail
