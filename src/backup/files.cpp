#include "backup/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <system_error>

namespace kestrune::backup {

namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kMaxNameAttempts = 65536;

std::string random_name_part() {
  std::string out;
  while (out.size() < 6) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw types::Error("random source failed");
    for (unsigned char c : b) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (c < 248 && out.size() < 6) out.push_back(kNameAlphabet[c % kNameAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace

FileError::FileError(int os_error)
    : types::Error(std::system_category().message(os_error) + " (os error " + std::to_string(os_error) + ")"),
      os_error_(os_error) {}

types::Diag FileError::diagnostic() const {
  return types::Diag::record("Os", {{"code", types::Diag::integer(os_error_)},
                                    {"message", types::Diag::text(std::system_category().message(os_error_))}});
}

std::string read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileError(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

UniqueFile create_unique_file(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + random_name_part() + std::string(suffix);
    std::filesystem::path path = dir.empty() ? std::filesystem::path(name) : dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {path, fd};
    if (errno != EEXIST) throw FileError(errno);
  }
  throw types::Error("too many temporary files exist");
}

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
  if (::close(fd) != 0 && errno != EINTR) throw FileError(errno);
}

}  // namespace kestrune::backup
