// Loading a skill pack's manifest ("pack.yaml") and checking that the files
// it lists exist.
//
// Errors are chained types::Error values: the load's own message ("read pack
// manifest: <path>", "parse pack manifest: <path>", "validate pack '<name>'")
// with the reason as its cause. Callers that log or show one choose whether
// to add the causes. Paths in messages are lossy UTF-8.
#pragma once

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

// A whole file as UTF-8 text. Throws types::Error with the system's text
// and " (os error N)", or "stream did not contain valid UTF-8".
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace kestrune::core
