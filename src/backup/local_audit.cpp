/*
 * Resolves the configuration directory from environment variables and appends timestamped event
 * lines to its audit.log. append_local_audit_log calls config_dir afresh on each call, makes the
 * directory, formats the line with local_audit_line, then writes it with a single append-mode
 * write.
 */
#include "backup/local_audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "types/private_dirs.h"
#include "types/utf8.h"

namespace kestrune::backup {

namespace {

// Returns nullptr both for an unset variable and for one whose bytes are not valid UTF-8, which
// sends config_dir on to its next choice.
const char* utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !types::is_valid_utf8(v)) return nullptr;
  return v;
}

}  // namespace

std::filesystem::path config_dir() {
  if (const char* dir = utf8_env("KESTRUNE_CONFIG_DIR")) return std::filesystem::path(dir);
  if (const char* home = utf8_env("HOME")) return std::filesystem::path(home) / ".kestrune";
  return ".kestrune";
}

std::string local_audit_line(const types::Timestamp& at, std::string_view event) {
  std::string line = types::format_rfc3339(at, types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
  line += ' ';
  line += event;
  line += '\n';
  return line;
}

void append_local_audit_log(std::string_view event) {
  std::filesystem::path file = config_dir() / "audit.log";
  if (file.has_parent_path()) {
    // A creation failure is ignored here: a directory that cannot be made makes the open below
    // fail, which gives the one warning.
    std::error_code ignored;
    types::create_private_directories(file.parent_path(), ignored);
  }
  std::string line = local_audit_line(types::Timestamp::now(), event);
  // Created owner-only; an existing log keeps the mode its owner gave it.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string warning = "warn: could not append to audit log " + types::path_text(file) + "\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    return;
  }
  // One write: the line lands whole at the end even with another appender.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace kestrune::backup
