// `kestrune pack`: checking skill-pack directories offline (`validate`) and
// recording one, enabled, in the local store (`install`), for the next
// `serve` start to activate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "cli/group_values.h"

namespace kestrune::cli {

// The features this build provides to packs: llm, rag, watch, memory,
// anomaly, scheduler, outcome-telemetry (exact, case-sensitive).
bool is_known_pack_feature(std::string_view feature);

// Advances `it` past the next entry that is not a known feature and returns
// it; nothing at `end`.
std::optional<std::string> next_unknown_pack_feature(std::vector<std::string>::const_iterator& it,
                                                     std::vector<std::string>::const_iterator end);

// True when `dir / relative` cannot be stat'ed (links followed), for any
// reason.
bool pack_file_missing(const std::filesystem::path& dir, const std::string& relative);

// A regular file, or a directory in which "pack.yaml" can be stat'ed.
bool has_pack_manifest(const std::filesystem::path& path);

// (pack directory, manifest file name): a regular file gives its parent and
// its name; a directory holding pack.yaml gives itself and "pack.yaml".
// Throws "no pack.yaml found in {} (pass the pack directory or its
// pack.yaml)".
std::pair<std::filesystem::path, std::filesystem::path> locate_pack_manifest(const std::filesystem::path& path);

// Loads the pack as the server would and reports what it would register
// and what it ignores or misses (warnings do not fail). Throws the load's
// error under "validate pack at {}".
async::Task<std::string> validate_pack(std::filesystem::path path);

async::Task<void> run_pack_command(PackCommand command, std::optional<std::string> config_path);

}  // namespace kestrune::cli
