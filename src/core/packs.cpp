/*
 * Loads a skill-pack manifest in stages: read as bounded UTF-8 on a blocking thread, parse the
 * YAML, check that every listed file exists, then log a summary. A failing stage throws a
 * types::Error naming the stage and path, with the original error as cause. The pack runtime also
 * uses read_utf8_file for agent files and current_dir_or_dot as the manifest base.
 */
#include "core/packs.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>

#include "async/runtime.h"
#include "log/log.h"
#include "types/error.h"
#include "types/input_file.h"
#include "types/utf8.h"

namespace kestrune::core {

namespace {

// Must run inside a catch handler, so the exception being handled becomes the cause.
[[noreturn]] void fail_with_cause(std::string message) {
  throw types::Error(std::move(message), std::current_exception());
}

}  // namespace

std::string read_utf8_file(const std::filesystem::path& path) {
  std::string out;
  try {
    // Only regular files are read; the size error is replaced by a causeless message, while other
    // read errors propagate unchanged.
    out = types::read_input_file(path, kMaxPackFileBytes, types::InputKinds::RegularOnly);
  } catch (const types::InputTooLargeError&) {
    throw types::Error("larger than the limit of a pack file (" + std::to_string(kMaxPackFileBytes) + " bytes)");
  }
  if (!types::is_valid_utf8(out)) throw types::Error("stream did not contain valid UTF-8");
  return out;
}

std::filesystem::path current_dir_or_dot() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  // Falling back to "." keeps later joins working as relative paths.
  if (ec) return ".";
  return dir;
}

void check_pack_spec_paths(const types::PackManifest& manifest, const std::filesystem::path& pack_dir) {
  // Lists are checked in this order, and the first missing path throws with its list's message.
  const std::pair<const std::vector<types::PackFileRef>*, const char*> lists[] = {
      {&manifest.migrations, "migration path does not exist: "},
      {&manifest.watches, "watch spec path does not exist: "},
      {&manifest.anomalies, "anomaly spec path does not exist: "},
      {&manifest.agents, "agent definition path does not exist: "},
  };
  for (const auto& [entries, message] : lists) {
    for (const auto& entry : *entries) {
      std::filesystem::path joined = pack_dir / entry.path;
      struct stat st {};
      // Only existence is checked: any file type passes, and any stat failure, such as a
      // permission error, reads as "does not exist".
      if (::stat(joined.c_str(), &st) != 0) throw types::Error(message + types::path_text(joined));
    }
  }
}

async::Task<types::PackManifest> load_pack_manifest(std::filesystem::path base, std::filesystem::path manifest) {
  const std::filesystem::path path = base / manifest;
  auto read = [path] { return read_utf8_file(path); };
  std::string text;
  try {
    text = co_await async::run_blocking(read);
  } catch (const types::Error&) {
    fail_with_cause("read pack manifest: " + types::path_text(path));
  }
  types::PackManifest parsed;
  try {
    parsed = types::parse_pack_manifest_yaml(text);
  } catch (const types::Error&) {
    fail_with_cause("parse pack manifest: " + types::path_text(path));
  }
  try {
    // Spec paths resolve against the manifest file's own directory, not against base.
    check_pack_spec_paths(parsed, path.parent_path());
  } catch (const types::Error&) {
    fail_with_cause("validate pack '" + parsed.name + "'");
  }
  log::info("kestrune_core::packs", "pack manifest loaded",
            {{"pack", parsed.name},
             {"version", parsed.version},
             {"migrations", parsed.migrations.size()},
             {"watches", parsed.watches.size()},
             {"anomalies", parsed.anomalies.size()},
             {"agents", parsed.agents.size()}});
  co_return parsed;
}

}  // namespace kestrune::core
