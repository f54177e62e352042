#include "backup/restore_command.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "backup/archive.h"
#include "backup/files.h"
#include "backup/local_audit.h"
#include "types/file_output.h"
#include "types/input_file.h"
#include "types/lines.h"
#include "types/private_dirs.h"
#include "types/utf8.h"

namespace kestrune::backup {

namespace fs = std::filesystem;

namespace {

using types::path_text;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Absolute paths and ".." components could leave the output directory.
void check_member_path(const std::string& name) {
  bool unsafe = !name.empty() && name.front() == '/';
  size_t at = 0;
  while (!unsafe && at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    if (name.compare(at, end - at, "..") == 0 && end - at == 2) unsafe = true;
    at = end + 1;
  }
  if (unsafe) {
    throw types::Error(fmt::format(
        "refusing to extract unsafe archive member path: {} (absolute paths and `..` traversal are not allowed)",
        name));
  }
}

std::string decrypt_archive(const std::string& bytes, const fs::path& identity_file) {
  std::vector<age::X25519Identity> identities = read_identity_file(identity_file);
  std::optional<age::Decryptor> decryptor;
  types::with_context("create age decryptor", [&] { decryptor.emplace(bytes); });
  if (decryptor->has_passphrase_stanza()) {
    throw types::Error("passphrase-encrypted age files are not supported; use a key-based recipient");
  }
  types::with_context("age decryption failed", [&] { decryptor->unlock(identities); });
  return types::with_context("read decrypted data", [&] { return decryptor->read_all(); });
}

// Checkpoints the store at `target` into its main file and closes it,
// refusing when another connection has it open: the exclusive lock taken
// here cannot be had while any other process holds the store, even idly
// in WAL mode. A file that is not a database is left as it is. Returns
// false only when SQLite says so of the file ("file is not a database").
bool settle_existing_store(const fs::path& target) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) return true;
  sqlite3_busy_timeout(raw, 0);
  rc = sqlite3_exec(raw, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    throw types::Error(fmt::format(
        "SQLite store {} is in use by another process; stop it (for example `kestrune serve`) before restoring",
        path_text(target)));
  }
  if (primary == SQLITE_NOTADB) return false;
  if (rc != SQLITE_OK) return true;  // nothing to settle
  rc = sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw types::Error(fmt::format("checkpoint SQLite store {}", path_text(target)),
                       std::make_exception_ptr(types::Error(sqlite3_errmsg(raw))));
  }
  // Closing the last connection folds what is left of the log into the
  // file and removes the -wal and -shm companions.
  rc = sqlite3_close(db.release());
  if (rc != SQLITE_OK) {
    throw types::Error(fmt::format("close SQLite store {}", path_text(target)),
                       std::make_exception_ptr(types::Error(sqlite3_errstr(rc))));
  }
  // An exclusive connection works without the shared-memory index and
  // leaves an old one behind; with the log gone it describes nothing.
  fs::path wal = target;
  wal += "-wal";
  if (!entry_exists(wal)) {
    fs::path shm = target;
    shm += "-shm";
    ::unlink(shm.c_str());
  }
  return true;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// "out/" names the folder "out", whose parent is the working directory.
fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(std::move(s));
}

// rename(2) that fails with EEXIST rather than replace what is at `to`. On
// a file system that cannot do so atomically (EINVAL) the check comes just
// before a plain rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::rename(from.c_str(), to.c_str());
}

// A folder removed with everything in it when the scope ends, unless
// released.
class RemoveTreeOnExit {
 public:
  explicit RemoveTreeOnExit(fs::path path) : path_(std::move(path)) {}
  RemoveTreeOnExit(const RemoveTreeOnExit&) = delete;
  RemoveTreeOnExit& operator=(const RemoveTreeOnExit&) = delete;
  ~RemoveTreeOnExit() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

struct NewFolder {
  fs::path path;
  mode_t mode = 0;  // what an ordinary mkdir gave it
};

// A new folder beside `target`, ".tmp" + six random characters, made as an
// ordinary mkdir makes one (0777 less the umask, or what the parent's
// default ACL says), then owner-only while it is filled; `mode` is what it
// had before.
NewFolder make_folder_beside(const fs::path& target) {
  NewFolder out;
  out.path = types::make_under_unique_name(target.parent_path(), ".tmp", "", [&](const fs::path& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), 0700) != 0) {
      const int err = errno;
      ::rmdir(path.c_str());
      return err;
    }
    out.mode = static_cast<mode_t>(st.st_mode & 07777);
    return 0;
  });
  return out;
}

// Moves what is at `target` to a new ".tmp" + six random characters name
// beside it and returns that name.
fs::path move_aside(const fs::path& target) {
  return types::make_under_unique_name(target.parent_path(), ".tmp", "", [&](const fs::path& aside) {
    return rename_no_replace(target, aside) == 0 ? 0 : errno;
  });
}

// One member's file, created (0600 when private, else 0666 less the umask),
// written, synced and closed, each checked.
void write_member_file(const fs::path& path, std::string_view data, bool private_file) {
  // Private members are created owner-only, never widened first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) throw FileError(errno);
  try {
    write_all(fd, data);
    if (::fsync(fd) != 0) throw FileError(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  close_checked(fd);
}

}  // namespace

std::vector<age::X25519Identity> read_identity_file(const fs::path& path) {
  std::string text = types::with_context(fmt::format("read identity file {}", path_text(path)), [&] {
    std::string bytes = types::read_input_file(path, types::kMaxInputFileBytes);
    if (!types::is_valid_utf8(bytes)) throw types::Error("stream did not contain valid UTF-8");
    return bytes;
  });
  // The file holds secret keys: its copy here is wiped however this ends.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{text};
  std::vector<age::X25519Identity> out;
  for (std::string_view raw : types::split_lf_lines(text)) {
    std::string_view line = types::trim_unicode_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    try {
      out.push_back(age::parse_identity(line));
    } catch (const age::AgeError& e) {
      // The line is a secret: only the parser's reason is shown.
      throw types::Error(fmt::format("parse X25519 identity: {}", e.what()));
    }
  }
  if (out.empty()) throw types::Error(fmt::format("no valid age X25519 identities found in {}", path_text(path)));
  return out;
}

void install_restored_db(std::string_view data, const fs::path& named_target, bool force) {
  // The file a live-store restore replaces, its symbolic links followed.
  // Anything there that is not a regular file (a device, a FIFO, a
  // directory) is refused before anything is read or written: SQLite would
  // open a device, and the rename to ".bak" would move it away.
  const fs::path target = types::resolve_output_target(named_target).path;
  bool exists = path_exists(target);
  if (exists && !force) {
    throw types::Error(
        fmt::format("SQLite store {} already exists. Pass --force to replace it (the current file is saved as "
                    "<path>.bak first).",
                    path_text(target)));
  }
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    types::with_context(fmt::format("create parent dir for {}", path_text(target)), [&] {
      // Owner-only when made here, as the store opener makes it.
      std::error_code ec;
      types::create_private_directories(parent, ec);
      if (ec) throw FileError(ec.value());
    });
  }
  // The new file first, so that a failure leaves the old store in place.
  UniqueFile temp = types::with_context("create temp file for restore", [&] {
    return create_unique_file(parent, ".tmp", "");
  });
  try {
    write_all(temp.fd, data);
    if (::fsync(temp.fd) != 0) throw FileError(errno);
    ::close(temp.fd);
  } catch (...) {
    ::close(temp.fd);
    ::unlink(temp.path.c_str());
    types::rethrow_with_context(fmt::format("write restored data.db to temp {}", path_text(temp.path)));
  }
  fs::path backup = with_suffix(target, ".bak");
  try {
    if (exists) {
      const bool maybe_database = settle_existing_store(target);
      types::with_context(fmt::format("back up existing store to {}", path_text(backup)), [&] {
        if (::rename(target.c_str(), backup.c_str()) != 0) throw FileError(errno);
      });
      // Companions the checkpoint could not fold in travel with the copy. A
      // file that is not a database has none of its own: what lies beside it
      // is removed with the rest below.
      for (std::string_view companion : {"-wal", "-shm"}) {
        fs::path from = with_suffix(target, companion);
        fs::path to = with_suffix(backup, companion);
        if (maybe_database && entry_exists(from)) {
          ::rename(from.c_str(), to.c_str());
        } else {
          ::unlink(to.c_str());  // an older copy's companion would not match
        }
      }
    }
    types::with_context(fmt::format("move restored data.db into place at {}", path_text(target)), [&] {
      if (::rename(temp.path.c_str(), target.c_str()) != 0) throw FileError(errno);
    });
  } catch (...) {
    ::unlink(temp.path.c_str());
    throw;
  }
  for (std::string_view companion : {"-wal", "-shm"}) ::unlink(with_suffix(target, companion).c_str());
}

void run_restore(const RestoreOptions& o, const RestoreHooks& hooks) {
  // 0. A live store that another process holds is refused first, before
  // anything is read, removed or written (the install checks again).
  if (o.restore_db) {
    const fs::path target = types::resolve_output_target(*o.restore_db).path;
    if (o.force && path_exists(target)) settle_existing_store(target);
  }
  // 1. Nothing is read while the output directory is in the way.
  if (path_exists(o.outdir) && !o.force) {
    throw types::Error(
        fmt::format("output directory {} already exists. Pass --force to overwrite.", path_text(o.outdir)));
  }
  // 2-4. Read, decrypt, decompress.
  std::string bytes = types::with_context(fmt::format("read backup file {}", path_text(o.input)), [&] {
    return types::read_input_file(o.input, types::kMaxArchiveInputBytes);
  });
  if (o.identity) bytes = decrypt_archive(bytes, *o.identity);
  std::string tar = types::with_context("gzip decompress failed", [&] { return gzip_decompress(bytes); });
  bytes.clear();
  bytes.shrink_to_fit();

  // 5-6. Unpack, refusing unsafe paths before their data is read.
  std::vector<BackupEntry> read = read_tar(tar, check_member_path);
  tar.clear();
  tar.shrink_to_fit();
  std::map<std::string, std::string> members;
  for (auto& m : read) members[std::move(m.name)] = std::move(m.bytes);
  read.clear();

  // 7. The digest, before anything is written.
  std::vector<BackupEntry> listed;
  listed.reserve(members.size());
  std::string stored;
  for (const auto& [name, data] : members) {
    if (name == kDigestMember) stored = std::string(types::trim_unicode_white_space(types::lossy_utf8(data)));
  }
  for (auto& [name, data] : members) listed.push_back({name, std::move(data)});
  std::string computed = archive_digest(listed);
  for (auto& e : listed) members[e.name] = std::move(e.bytes);
  listed.clear();
  if (stored != computed) {
    throw types::Error(fmt::format(
        "checksum mismatch: stored={} computed={}. The archive may be corrupted or tampered with.", stored,
        computed));
  }

  // 8-9. The members go into a new folder beside the output directory,
  // owner-only while it is filled (and its members holding the store, the
  // audit database or configuration for good), which takes the output
  // directory's place only once every member is written: a failure leaves
  // the output directory as it was and nothing beside it.
  const bool replace = o.force && path_exists(o.outdir);
  const fs::path outdir = without_trailing_separators(o.outdir);
  const std::string create_context = fmt::format("create output dir {}", path_text(o.outdir));
  // Parents made for it go again should the restore fail.
  types::MadeFolders made_parents(outdir.has_parent_path() ? outdir.parent_path() : fs::path());
  NewFolder filled = types::with_context(create_context, [&] {
    std::error_code ec;
    if (outdir.has_parent_path()) fs::create_directories(outdir.parent_path(), ec);
    if (ec) throw FileError(ec.value());
    return make_folder_beside(outdir);
  });
  RemoveTreeOnExit remove_filled(filled.path);
  for (const auto& [name, member_bytes] : members) {
    const std::string& data = member_bytes;  // a lambda below captures it (clang 14: no structured bindings)
    // Messages name the member's place in the output directory.
    const fs::path shown = o.outdir / name;
    const fs::path target = filled.path / name;
    types::with_context(fmt::format("create parent dirs for {}", path_text(shown)), [&] {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) throw FileError(ec.value());
    });
    bool private_file = name == "data.db" || name == "audit.db" || name.starts_with("config/");
    types::with_context(fmt::format("write extracted file {}", path_text(shown)),
                        [&] { write_member_file(target, data, private_file); });
  }
  types::with_context(create_context, [&] {
    if (::chmod(filled.path.c_str(), filled.mode) != 0) throw FileError(errno);
  });
  if (hooks.before_move_into_place) hooks.before_move_into_place(filled.path);
  if (!replace) {
    // A folder made there meanwhile is not replaced.
    types::with_context(create_context, [&] {
      if (rename_no_replace(filled.path, outdir) != 0) throw FileError(errno);
    });
    remove_filled.release();
    made_parents.keep();
  } else {
    // The earlier one moves aside, the new one in, then the earlier one
    // goes; should the new one not move in, the earlier one comes back.
    // A file or a symbolic link there is replaced the same way (the link
    // goes, not what it leads to).
    const std::string remove_context = fmt::format("remove existing dir {}", path_text(o.outdir));
    const fs::path aside = types::with_context(remove_context, [&] { return move_aside(outdir); });
    if (rename_no_replace(filled.path, outdir) != 0) {
      const int err = errno;
      if (rename_no_replace(aside, outdir) != 0) {
        std::exception_ptr reason = std::make_exception_ptr(FileError(errno));
        throw types::Error(
            fmt::format("put back existing dir {} from {}", path_text(o.outdir), path_text(aside)), reason);
      }
      throw types::Error(create_context, std::make_exception_ptr(FileError(err)));
    }
    remove_filled.release();
    made_parents.keep();
    types::with_context(remove_context, [&] {
      std::error_code ec;
      fs::remove_all(aside, ec);
      if (ec) throw FileError(ec.value());
    });
  }

  // 10. The live store.
  if (o.restore_db) {
    auto it = members.find("data.db");
    if (it == members.end()) {
      throw types::Error(
          "archive has no data.db entry \xE2\x80\x94 cannot restore the SQLite store. (Archives created before the "
          "SQLite pivot carry pg_dump.sql instead.)");
    }
    install_restored_db(it->second, *o.restore_db, o.force);
    append_local_audit_log(fmt::format("restore wrote SQLite store target={} size={}", path_text(*o.restore_db),
                                       it->second.size()));
  }
  // 11.
  append_local_audit_log(
      fmt::format("restore completed input={} outdir={}", path_text(o.input), path_text(o.outdir)));
}

}  // namespace kestrune::backup
