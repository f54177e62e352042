// `kestrune memory`: moves long-term memories in and out of the local store
// as JSON Lines, without a server. Both subcommands load the settings, open
// and migrate the store and build the memory store as serve does (so an
// import embeds with the configured embedder); the import runs the one
// import driver (memory::import_memories_jsonl).
#pragma once

#include <optional>
#include <string>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "memory/jsonl.h"
#include "memory/memory.h"

namespace kestrune::cli {

// Absent: every kind; else the kind named exactly, or the error "unknown
// kind '<text>': expected one of 'facts', 'episodes', 'preferences'".
std::optional<memory::MemoryKind> parse_memory_kind_option(const std::optional<std::string>& kind);

// "imported N memorie(s), skipped M line(s)\n", "  line L: reason\n" per
// skipped line, then "ABORTED: reason\n" when the import stopped early.
std::string render_import_summary(const memory::MemoryImportReport& report);

// The command: what it prints goes to standard output; failures are thrown
// (the dispatcher prints them, status 1). A skipped line or an aborted
// import is no failure.
async::Task<void> run_memory_command(MemoryCommand command, std::optional<std::string> config_path);

}  // namespace kestrune::cli
