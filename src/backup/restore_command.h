// `kestrune restore`: reads a backup archive whole (decrypting it with age
// identities when asked), refuses unsafe member paths and a digest that
// does not match before anything is written, unpacks it under an output
// directory and, on request, installs its data.db as the live store.
//
// The output directory is written whole or not at all: the members go into
// a new folder beside it (".tmp" + six random characters, owner-only while
// it is filled), each file synced and closed, checked; only then does the
// folder get the mode an ordinary mkdir would have given it and take the
// output directory's name (renameat2 with RENAME_NOREPLACE, so a folder
// made there meanwhile stays). With `force` an existing one is first moved
// aside under a ".tmpXXXXXX" name, put back should the new one not move
// in, and removed once it has. Any failure removes the new folder: the
// output directory is as it was (absent, or the earlier one byte for byte)
// and nothing is left beside it. Only a failure to remove the earlier one
// after the new one is in place ("remove existing dir {}") leaves what it
// could not remove under its ".tmpXXXXXX" name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "age/age.h"

namespace kestrune::backup {

struct RestoreOptions {
  std::filesystem::path input;
  std::filesystem::path outdir = "./restore-out";
  std::optional<std::filesystem::path> identity;
  std::optional<std::filesystem::path> restore_db;  // already resolved
  bool force = false;
};

struct RestoreHooks {
  // Called with the new folder once every member is in it, before it is
  // moved into place (tests).
  std::function<void(const std::filesystem::path& filled)> before_move_into_place;
};

// Throws the failing step's context chain.
void run_restore(const RestoreOptions& options, const RestoreHooks& hooks = {});

// Installs `data` as the store file at `target`. An existing store is
// replaced only with `force`, and only when no other process has it open
// (its exclusive lock can be taken); its write-ahead log is checkpointed
// into it first, so "<target>.bak" holds every committed row. The new
// file is written to an owner-only temp file beside the target before the
// old one moves, so no failure leaves the target path empty. A target that
// is a symbolic link is followed (the file it leads to is replaced, with
// its ".bak" beside it); one that is not a regular file (a device, a FIFO,
// a directory) is refused with types::OutputTargetError, with or without
// `force`, before anything is written. run_restore checks it first of all.
void install_restored_db(std::string_view data, const std::filesystem::path& target, bool force);

// The identities of an identity file: one "AGE-SECRET-KEY-1..." per line;
// blank lines and "#" comments skipped.
std::vector<age::X25519Identity> read_identity_file(const std::filesystem::path& path);

}  // namespace kestrune::backup
