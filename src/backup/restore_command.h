// `kestrune restore`: reads a backup archive whole (decrypting it with age
// identities when asked), refuses unsafe member paths and a digest that
// does not match before anything is written, unpacks it under an output
// directory and, on request, installs its data.db as the live store.
#pragma once

#include <filesystem>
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

// Throws the failing step's context chain.
void run_restore(const RestoreOptions& options);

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
