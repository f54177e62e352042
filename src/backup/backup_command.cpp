#include "backup/backup_command.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <thread>

#include "backup/files.h"
#include "backup/local_audit.h"
#include "storage/db.h"
#include "types/file_output.h"
#include "types/input_file.h"
#include "types/interrupt_cleanup.h"
#include "types/lines.h"
#include "types/utf8.h"

namespace kestrune::backup {

namespace fs = std::filesystem;

namespace {

using types::path_text;

constexpr int kSnapshotProgressSteps = 1000;

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

types::Error sqlite_error(sqlite3* db, int rc) {
  return types::Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Components equal, ignoring empty and inner "." components ("/a/b/" is "/a/b").
bool same_directory(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& c : p) {
      const std::string& s = c.native();
      if (s.empty() || (s == "." && !first)) {
        first = false;
        continue;
      }
      first = false;
      out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

std::string age_encrypt_to_recipients(const std::string& plaintext, const fs::path& recipients_file) {
  std::vector<age::X25519Recipient> recipients = read_recipients_file(recipients_file);
  return types::with_context("initialise age encryptor", [&] { return age::encrypt(plaintext, recipients); });
}

// Step 11: an owner-only temporary file beside the output, renamed into
// place once complete.
void write_output(const fs::path& output, std::string_view bytes, const BackupHooks& hooks) {
  types::OutputTarget target = types::resolve_output_target(output);
  types::FileOutput file =
      types::with_context("create temp file", [&] { return types::FileOutput(std::move(target)); });
  types::with_context(fmt::format("write backup to temp file {}", path_text(file.temp_path())), [&] {
    file.write(bytes);
    file.finish();
  });
  if (hooks.at_step) hooks.at_step(BackupStep::OutputWritten);
  types::with_context(fmt::format("rename temp file to {}", path_text(output)), [&] { file.commit(); });
}

// The snapshot and the companions SQLite may create beside it while it
// writes.
std::vector<fs::path> snapshot_files(const fs::path& snapshot) {
  std::vector<fs::path> out{snapshot};
  for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    fs::path p = snapshot;
    p += std::string(suffix);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

void vacuum_into_snapshot(const fs::path& store, const fs::path& snapshot, const std::function<bool()>& keep_going) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(store.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteClose> db(raw);
  if (rc != SQLITE_OK) {
    throw types::Error(fmt::format("open SQLite store {}", path_text(store)),
                       std::make_exception_ptr(sqlite_error(raw, rc)));
  }
  sqlite3_busy_timeout(raw, 5000);
  if (keep_going) {
    // Asked every kSnapshotProgressSteps virtual machine steps; false ends
    // the statement with "interrupted".
    sqlite3_progress_handler(
        raw, kSnapshotProgressSteps,
        [](void* f) -> int { return (*static_cast<const std::function<bool()>*>(f))() ? 0 : 1; },
        const_cast<std::function<bool()>*>(&keep_going));
  }
  std::string target = path_text(snapshot);
  std::string quoted;
  for (char c : target) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  std::string sql = "VACUUM INTO '" + quoted + "'";
  rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite's message ("disk I/O error") names neither the file nor the
    // system's reason: both are added.
    const int os_error = sqlite3_system_errno(raw);
    std::exception_ptr reason = os_error != 0 ? std::make_exception_ptr(FileError(os_error)) : nullptr;
    throw types::Error(
        "execute VACUUM INTO",
        std::make_exception_ptr(types::Error(
            fmt::format("{} (snapshot {})", sqlite3_errmsg(raw), path_text(snapshot)), std::move(reason))));
  }
  rc = sqlite3_close(db.release());
  if (rc != SQLITE_OK) {
    throw types::Error("close snapshot connection", std::make_exception_ptr(types::Error(sqlite3_errstr(rc))));
  }
}

void collect_dir_entries(const fs::path& dir, const std::string& prefix, const std::vector<std::string>& exclusions,
                         std::vector<BackupEntry>& members) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    throw types::Error(fmt::format("read dir {}", path_text(dir)), std::make_exception_ptr(FileError(ec.value())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::string name = path_text(path.filename());
    std::error_code type_ec;
    if (!exclusions.empty() && fs::is_regular_file(path, type_ec) &&
        std::find(exclusions.begin(), exclusions.end(), name) != exclusions.end()) {
      continue;
    }
    std::string member = prefix + "/" + name;
    if (fs::is_directory(path, type_ec)) {
      collect_dir_entries(path, member, {}, members);
      continue;
    }
    // What the configuration directory holds goes into the archive whole:
    // the store-sized bound, as for the archive itself.
    std::string bytes = types::with_context(fmt::format("read file {}", path_text(path)), [&] {
      return types::read_input_file(path, types::kMaxArchiveInputBytes);
    });
    members.push_back({std::move(member), std::move(bytes)});
  }
  if (ec) {
    throw types::Error(fmt::format("read dir entry in {}", path_text(dir)),
                       std::make_exception_ptr(FileError(ec.value())));
  }
}

std::vector<age::X25519Recipient> read_recipients_file(const fs::path& path) {
  std::string text = types::with_context(fmt::format("read recipient file {}", path_text(path)), [&] {
    std::string bytes = types::read_input_file(path, types::kMaxInputFileBytes);
    if (!types::is_valid_utf8(bytes)) throw types::Error("stream did not contain valid UTF-8");
    return bytes;
  });
  std::vector<age::X25519Recipient> out;
  for (std::string_view raw : types::split_lf_lines(text)) {
    std::string_view line = types::trim_unicode_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    try {
      out.push_back(age::parse_recipient(line));
    } catch (const age::AgeError&) {
      types::rethrow_with_context(fmt::format(
          "parse recipient key: {}. Only age X25519 public keys (age1\xE2\x80\xA6) are supported.", line));
    }
  }
  if (out.empty()) throw types::Error(fmt::format("no valid age recipients found in {}", path_text(path)));
  return out;
}

fs::path encrypted_output_path(const fs::path& out) {
  // A trailing separator or "." component does not make a file name.
  std::string s = out.native();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
    } else {
      break;
    }
  }
  fs::path p(s);
  std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || s == "/") return out / "backup.age";
  return p.parent_path() / (types::lossy_utf8(name) + ".age");
}

fs::path run_backup(const fs::path& out, const std::string& database_url, const std::optional<fs::path>& encrypt,
                    const BackupHooks& hooks) {
  // Declared first, so it ends last: until then an interrupt removes the
  // snapshot, its companions and the output's temporary file before the
  // process ends.
  types::InterruptCleanup interrupt_cleanup;

  // 1. The store.
  fs::path store = storage::resolve_db_path(database_url);
  std::error_code ec;
  if (!fs::is_regular_file(store, ec)) {
    throw types::Error(fmt::format(
        "SQLite store {} does not exist \xE2\x80\x94 nothing to back up. Run the app once (or `kestrune serve`) to "
        "create it.",
        path_text(store)));
  }
  // An output that is not a regular file (a directory, a FIFO, a device) is
  // refused before anything is written.
  const fs::path output = encrypt ? encrypted_output_path(out) : out;
  types::resolve_output_target(output);

  // 2-4. The snapshot: VACUUM INTO an empty owner-only file beside the
  // store, on a thread of its own, read whole, then removed.
  UniqueFile snapshot_file = types::with_context("create snapshot temp file", [&] {
    UniqueFile f = create_unique_file(store.parent_path(), ".kestrune-backup-", ".db");
    ::close(f.fd);
    f.fd = -1;
    return f;
  });
  const fs::path snapshot = snapshot_file.path;
  // The snapshot and its companions go on every way out: an interrupt's,
  // a failure's, and once the snapshot is read.
  types::InterruptRemoval remove_snapshot;
  {
    std::unique_lock hold = types::hold_interrupt_cleanup();
    remove_snapshot = types::InterruptRemoval(hold, snapshot_files(snapshot), types::OnRelease::remove);
  }
  snapshot_file.on_interrupt = {};
  if (hooks.at_step) hooks.at_step(BackupStep::SnapshotCreated);
  std::exception_ptr snapshot_error;
  std::atomic<bool> stop_snapshot{false};
  std::thread worker([&] {
    // An interrupt stops the statement and waits for this thread, so SQLite
    // creates nothing after the clean-up ran.
    types::InterruptibleWork work([&] { stop_snapshot = true; });
    std::function<bool()> keep_going = [&] {
      if (hooks.at_step) hooks.at_step(BackupStep::Snapshotting);
      return !stop_snapshot.load();
    };
    try {
      vacuum_into_snapshot(store, snapshot, keep_going);
    } catch (...) {
      snapshot_error = std::current_exception();
    }
  });
  worker.join();
  if (snapshot_error) throw types::Error("VACUUM INTO snapshot failed", snapshot_error);
  if (hooks.after_snapshot) hooks.after_snapshot(snapshot);
  if (hooks.at_step) hooks.at_step(BackupStep::SnapshotWritten);
  std::string snapshot_bytes = types::with_context(fmt::format("read snapshot file {}", path_text(snapshot)),
                                                   [&] { return read_whole_file(snapshot); });
  // Gone before the configuration walk, which may list the store's directory.
  remove_snapshot = {};

  // 5-7. The members.
  std::vector<BackupEntry> members;
  members.push_back({"data.db", std::move(snapshot_bytes)});
  fs::path dir = config_dir();
  if (fs::is_directory(dir, ec)) {
    std::vector<std::string> exclusions;
    std::string store_name = store.filename().native();
    if (same_directory(store.parent_path(), dir) && types::is_valid_utf8(store_name)) {
      exclusions = {store_name, store_name + "-wal", store_name + "-shm"};
    }
    collect_dir_entries(dir, "config", exclusions, members);
  }
  fs::path audit_db = dir / "audit.db";
  if (fs::is_regular_file(audit_db, ec)) {
    std::string bytes = types::with_context(fmt::format("read audit DB {}", path_text(audit_db)), [&] {
      return types::read_input_file(audit_db, types::kMaxArchiveInputBytes);
    });
    members.push_back({"audit.db", std::move(bytes)});
  }

  // 8-10. Digest, tar.gz, optional encryption.
  members.push_back({std::string(kDigestMember), archive_digest(members)});
  std::string bytes = types::with_context("build tar.gz", [&] { return build_tar_gz(members); });
  members.clear();
  if (encrypt) {
    bytes = types::with_context("age encryption failed", [&] { return age_encrypt_to_recipients(bytes, *encrypt); });
  }

  // 11-13. Owner-only temp file beside the output, renamed into place.
  write_output(output, bytes, hooks);
  append_local_audit_log(fmt::format("backup created path={} size={}", path_text(output), bytes.size()));
  return output;
}

}  // namespace kestrune::backup
