// `kestrune backup`: one archive of the store (a VACUUM INTO snapshot), the
// configuration directory and its audit.db, optionally age-encrypted,
// written owner-only beside its final path and renamed into place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "age/age.h"
#include "backup/archive.h"

namespace kestrune::backup {

// Points of a backup's work, named for test seams.
enum class BackupStep {
  SnapshotCreated,  // the snapshot's name is taken, VACUUM INTO not begun
  Snapshotting,     // VACUUM INTO is running (reported again and again)
  SnapshotWritten,  // VACUUM INTO has written the snapshot
  OutputWritten,    // the archive is in its temporary file, not yet renamed
};

struct BackupHooks {
  // Called with the snapshot's path once VACUUM INTO has written it (tests).
  std::function<void(const std::filesystem::path&)> after_snapshot;
  // Called at each step (tests); Snapshotting on the snapshot's thread.
  std::function<void(BackupStep)> at_step;
};

// Writes the archive for the store named by `database_url` (resolved like
// database.url) and returns the path written: `out`, or with `encrypt` its
// last component + ".age". Throws the failing step's context chain; an
// output path that exists and is not a regular file (or a link to one) is
// refused first. However it ends, the snapshot, its -journal/-wal/-shm and
// the output's temporary file are gone: SIGINT, SIGTERM and SIGHUP are taken
// while it runs, and one of them removes them, then ends the process as the
// signal would (types/interrupt_cleanup.h). REQUIRES: no other thread of
// the process takes those signals.
std::filesystem::path run_backup(const std::filesystem::path& out, const std::string& database_url,
                                 const std::optional<std::filesystem::path>& encrypt, const BackupHooks& hooks = {});

// Copies the store at `store` into the existing empty file `snapshot` with
// VACUUM INTO on one connection of its own (no pool), which keeps the
// file's owner-only mode. `keep_going`, when given, is asked now and then
// while the statement runs; false interrupts it. A failing statement throws
// "execute VACUUM INTO" over "<SQLite's message> (snapshot <path>)", whose
// cause is the system's reason (types::FileError) when SQLite kept one.
void vacuum_into_snapshot(const std::filesystem::path& store, const std::filesystem::path& snapshot,
                          const std::function<bool()>& keep_going = {});

// The configuration members: every file under `dir`, depth first in
// listing order, named "<prefix>/<relative path>"; `exclusions` names
// top-level regular files to leave out.
void collect_dir_entries(const std::filesystem::path& dir, const std::string& prefix,
                         const std::vector<std::string>& exclusions, std::vector<BackupEntry>& members);

// The recipients of a recipients file: one age X25519 key per line; blank
// lines and "#" comments skipped.
std::vector<age::X25519Recipient> read_recipients_file(const std::filesystem::path& path);

// The path written with --encrypt: the last component + ".age" ("backup"
// when `out` has no file name).
std::filesystem::path encrypted_output_path(const std::filesystem::path& out);

}  // namespace kestrune::backup
