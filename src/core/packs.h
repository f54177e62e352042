// Loading a skill pack's manifest ("pack.yaml") and checking that the files
// it lists exist.
//
// Errors are chained types::Error values: the load's own message ("read pack
// manifest: <path>", "parse pack manifest: <path>", "validate pack '<name>'")
// with the reason as its cause. Callers that log or show one choose whether
// to add the causes. Paths in messages are lossy UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "async/awaitable.h"
#include "types/spec_pack.h"

namespace kestrune::core {

inline constexpr std::string_view kPackManifestFile = "pack.yaml";

// Reads `base / manifest` (an absolute `manifest` stands alone) on the
// blocking pool, parses it, checks the listed files against the manifest's
// directory and logs INFO "pack manifest loaded" (target
// kestrune_core::packs: pack, version and the four list counts). No cache.
async::Task<types::PackManifest> load_pack_manifest(std::filesystem::path base, std::filesystem::path manifest);

// The first entry of migrations, watches, anomalies, then agents whose
// `pack_dir / entry` cannot be stat'ed (links followed; any kind of object
// passes) fails with "<list> path does not exist: <joined path>", no cause.
void check_pack_spec_paths(const types::PackManifest& manifest, const std::filesystem::path& pack_dir);

// The working directory, or "." when it cannot be determined.
std::filesystem::path current_dir_or_dot();

// The largest pack document read (manifest, watch, anomaly, agent).
inline constexpr size_t kMaxPackFileBytes = 4 * 1024 * 1024;

// A whole pack document as UTF-8 text: the one reader of pack files, at
// serve's start and in `pack validate|install`, through
// types::read_input_file (regular files only). It never blocks and never
// reads without bound: links are followed, and what they reach must be a
// regular file of at most kMaxPackFileBytes. Throws types::Error with the
// system's text and " (os error N)" (a directory gives "Is a directory (os
// error 21)"), "not a regular file (a FIFO)" (or "a character device", "a
// block device"), "larger than the limit of a pack file (4194304 bytes)",
// or "stream did not contain valid UTF-8".
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace kestrune::core
