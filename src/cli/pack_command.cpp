/*
 * Checks skill-pack manifests and records installed packs in the local SQLite store. validate_pack
 * locates the manifest, loads it as a typed manifest, audits the raw YAML for unknown top-level
 * keys, flags unknown required features and missing source or output files, asks for the agent
 * activation plan, and returns a text report in which warnings never fail. validate_directory runs
 * validate_pack on every subdirectory holding pack.yaml and fails only after printing all results.
 * install_pack opens and migrates the store, validates, then upserts one enabled row;
 * run_pack_command chooses between these from the command variant.
 */
#include "cli/pack_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "async/runtime.h"
#include "cli/process.h"
#include "cli/settings_loading.h"
#include "core/in_context.h"
#include "core/pack_runtime.h"
#include "core/packs.h"
#include "storage/connection.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "types/error.h"
#include "types/error_text.h"
#include "types/ids.h"
#include "types/json.h"
#include "types/utf8.h"
#include "types/yaml.h"

namespace kestrune::cli {

namespace {

namespace fs = std::filesystem;

// Upsert keyed on pack_slug: installing the same pack again replaces version and config but keeps
// the row's first id.
constexpr std::string_view kInstallPack =
    "INSERT INTO installed_skill_packs (id, pack_slug, version, config) VALUES (?, ?, ?, ?) ON CONFLICT(pack_slug) DO "
    "UPDATE SET version = excluded.version, config = excluded.config";

// Top-level manifest keys treated as understood; any other string key is reported as ignored.
constexpr std::string_view kKnownManifestKeys[] = {
    "name",    "version", "description", "author",     "license",   "schema",     "lead_agent", "agents",
    "sources", "outputs", "dashboards",  "anomalies",  "watches",   "migrations", "requires"};

// stat follows symbolic links and succeeds for any file type, directories included, so this only
// asks whether the path resolves.
bool can_stat(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Regular file after following links; a directory or a dangling link gives false.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  // Joins with ", "; an empty list gives an empty string.
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  // An all-blank input gives an empty string; otherwise "  hi\n" becomes "hi".
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// Unknown top-level keys of the manifest, sorted by bytes.
std::vector<std::string> unknown_manifest_keys(const fs::path& manifest_path) {
  // The manifest text is read and parsed again as generic YAML, since the key audit needs the raw
  // mapping rather than the loaded PackManifest.
  std::string text = types::with_context("read " + types::path_text(manifest_path),
                                         [&] { return core::read_utf8_file(manifest_path); });
  types::YamlValue doc =
      types::with_context("re-parse manifest for key audit", [&] { return types::read_yaml_value(text); });
  std::vector<std::string> out;
  // A document whose root is not a mapping has no keys to audit, so nothing is reported.
  if (doc.kind() != types::YamlValue::Kind::Mapping) return out;
  for (const auto& [key, value] : doc.as_mapping()) {
    const types::YamlValue* k = &key;
    // A tagged key is unwrapped one level before its name is read; keys that are still not strings
    // are skipped.
    if (k->kind() == types::YamlValue::Kind::Tagged) k = &k->tagged_value();
    if (k->kind() != types::YamlValue::Kind::String) continue;
    const std::string& name = k->as_string();
    if (std::find(std::begin(kKnownManifestKeys), std::end(kKnownManifestKeys), name) ==
        std::end(kKnownManifestKeys)) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The error with its causes on one line, line breaks as "; ".
std::string one_line_chain(const std::exception_ptr& e) {
  std::string text = types::error_chain_text(e);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The '\r' of a "\r\n" pair is dropped so the pair becomes one "; ", e.g. "a\r\nb" gives "a;
    // b"; a lone '\r' is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out += "; ";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string label_of(const fs::path& p) {
  fs::path name = p.filename();
  // A path ending in a separator, such as "packs/sales/", has an empty filename, so the whole path
  // is used as the label instead.
  return types::path_text(name.empty() ? p : name);
}

async::Task<void> validate_directory(fs::path dir) {
  // The directory listing is blocking file I/O, so it is run through async::run_blocking; the
  // lambda owns its copy of dir.
  auto list = [dir] {
    std::vector<fs::path> packs;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      throw types::ContextError("read packs directory " + types::path_text(dir),
                                std::make_exception_ptr(types::Error(ec.message() + " (os error " +
                                                                     std::to_string(ec.value()) + ")")));
    }
    // An error from increment is checked at the top of the next pass; one that ends the loop is
    // caught by the check after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw types::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
      // Only direct subdirectories where pack.yaml can be stat'ed count; other entries are skipped
      // silently and there is no recursion.
      if (can_stat(it->path() / std::string(core::kPackManifestFile))) packs.push_back(it->path());
    }
    if (ec) throw types::Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return packs;
  };
  std::vector<fs::path> packs = co_await async::run_blocking(list);
  if (packs.empty()) {
    throw types::Error("no packs found under " + types::path_text(dir) + " (expected <subdir>/pack.yaml)");
  }
  // Sorted by path so the report order does not depend on directory iteration order.
  std::sort(packs.begin(), packs.end());
  std::string out;
  size_t failed = 0;
  for (const auto& pack : packs) {
    std::exception_ptr failure;
    // A failing pack is recorded with its cause chain and the loop goes on, so every pack is
    // reported.
    try {
      co_await validate_pack(pack);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      ++failed;
      // Failed packs get the first prefix and valid ones the second, each followed by the label;
      // failures add the error chain on the same line.
      out += "\xE2\x9C\x97 " + label_of(pack) + ": " + one_line_chain(failure) + "\n";
    } else {
      out += "\xE2\x9C\x93 " + label_of(pack) + "\n";
    }
  }
  // With 3 packs and 1 failure this prints "2/3 pack(s) valid".
  out += fmt::format("\n{}/{} pack(s) valid\n", packs.size() - failed, packs.size());
  write_stdout(out);
  // The report is written before throwing, so the per-pack lines appear even when the command
  // fails.
  if (failed > 0) throw types::Error(fmt::format("{} of {} pack(s) failed validation", failed, packs.size()));
}

async::Task<void> install_pack(fs::path path, std::optional<std::string> config_path) {
  // The store is opened and migrated before validation, so a broken database fails the command
  // even for a valid pack.
  settings::Settings settings = load_cli_settings(config_path);
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  // Validation throws before any row is written, so an invalid pack is never recorded.
  std::string report = co_await validate_pack(path);
  auto [dir, file] = locate_pack_manifest(path);
  // The manifest is loaded a second time for the name, version and anomaly count used in the row
  // and message.
  types::PackManifest manifest = co_await core::load_pack_manifest(dir, file);
  std::error_code ec;
  // A bare "pack.yaml" argument has an empty parent, so "." is canonicalised instead; if
  // canonicalisation fails the uncanonicalised directory is stored.
  fs::path canonical = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) canonical = dir;
  types::Json config = types::Json::object();
  config["enabled"] = true;
  config["pack_dir"] = types::path_text(canonical);
  // The job captures its values by copy because it runs later on a store connection; a fresh UUID
  // is drawn on every install, though a conflicting slug keeps the old id.
  auto job = [id = types::new_uuid_v4(), name = manifest.name, version = manifest.version,
              text = types::to_json_text(config)](storage::Connection& c) {
    c.prepare(kInstallPack).bind_all(id, name, version, text).execute();
  };
  try {
    co_await pool.run_raw(std::move(job));
  } catch (const storage::DbError&) {
    // Only DbError is wrapped with the "record installed pack" context; other failures propagate
    // unchanged.
    throw types::Error("record installed pack", std::current_exception());
  }
  // Trailing whitespace is stripped so exactly one newline separates the report from the installed
  // line.
  while (!report.empty() && std::string_view(" \t\r\n\f\v").find(report.back()) != std::string_view::npos) {
    report.pop_back();
  }
  write_stdout(fmt::format("{}\n\xE2\x9C\x93 installed '{}' v{} (enabled) \xE2\x80\x94 its {} anomaly spec(s) wire on "
                           "the next `serve` boot\n",
                           report, manifest.name, manifest.version, manifest.anomalies.size()));
}

}  // namespace

bool is_known_pack_feature(std::string_view feature) {
  for (std::string_view known : {"llm", "rag", "watch", "memory", "anomaly", "scheduler", "outcome-telemetry"}) {
    if (feature == known) return true;
  }
  return false;
}

std::optional<std::string> next_unknown_pack_feature(std::vector<std::string>::const_iterator& it,
                                                     std::vector<std::string>::const_iterator end) {
  for (; it != end; ++it) {
    // Returns the current entry and leaves `it` just past it, so the loop at validate_pack resumes
    // after it: {"llm", "gpu", "rag", "x"} yields "gpu", then "x", then nothing.
    if (!is_known_pack_feature(*it)) return *it++;
  }
  return std::nullopt;
}

bool pack_file_missing(const fs::path& dir, const std::string& relative) { return !can_stat(dir / relative); }

bool has_pack_manifest(const fs::path& path) {
  return is_plain_file(path) || can_stat(path / std::string(core::kPackManifestFile));
}

std::pair<fs::path, fs::path> locate_pack_manifest(const fs::path& path) {
  // Any regular file is accepted whatever its name; "pack.yaml" alone gives an empty directory and
  // "pack.yaml".
  if (is_plain_file(path)) return {path.parent_path(), path.filename()};
  if (can_stat(path / std::string(core::kPackManifestFile))) return {path, fs::path(core::kPackManifestFile)};
  throw types::Error("no pack.yaml found in " + types::path_text(path) +
                     " (pass the pack directory or its pack.yaml)");
}

async::Task<std::string> validate_pack(fs::path path) {
  auto [dir, file] = locate_pack_manifest(path);
  types::PackManifest m;
  // Only load errors get the "validate pack at" context; failures in the key audit or agent
  // planning propagate as they are.
  try {
    m = co_await core::load_pack_manifest(dir, file);
  } catch (const std::exception&) {
    throw types::ContextError("validate pack at " + types::path_text(path), std::current_exception());
  }
  std::vector<std::string> unknown_keys = unknown_manifest_keys(dir / file);
  std::vector<std::string> unknown_features;
  auto it = m.requires_.features.cbegin();
  while (auto f = next_unknown_pack_feature(it, m.requires_.features.cend())) unknown_features.push_back(*f);
  std::vector<std::string> missing;
  // Source and output paths are both checked relative to the pack directory.
  for (const auto* list : {&m.sources, &m.outputs}) {
    for (const auto& entry : *list) {
      if (pack_file_missing(dir, entry.path)) missing.push_back(entry.path);
    }
  }
  // The agent plan supplies the team line, the event-triggered warning and any further warnings of
  // the report.
  core::PackAgentPlan plan = co_await core::activate_pack_agents(m, dir);

  std::string out = fmt::format("\xE2\x9C\x93 pack '{}' v{} \xE2\x80\x94 manifest valid\n", m.name, m.version);
  if (!m.description.empty()) out += "  " + trim(m.description) + "\n";
  out += fmt::format(
      "  would register: {} migration(s), {} watch(es), {} anomaly(ies), {} agent(s); declares {} source(s) + {} "
      "output(s)\n",
      m.migrations.size(), m.watches.size(), m.anomalies.size(), m.agents.size(), m.sources.size(), m.outputs.size());
  if (!m.requires_.kestrune_version.empty()) out += "  requires kestrune " + m.requires_.kestrune_version + "\n";
  if (!m.requires_.features.empty()) out += "  requires features: " + join(m.requires_.features) + "\n";
  const std::string warn = "  \xE2\x9A\xA0 ";
  if (!unknown_features.empty()) {
    out += warn + "unrecognised feature(s) not provided by this build: " + join(unknown_features) + "\n";
  }
  if (!unknown_keys.empty()) {
    out += warn + "ignored unknown manifest key(s) (parsed but not loaded): " + join(unknown_keys) + "\n";
  }
  if (!missing.empty()) {
    out += warn + fmt::format("{} declared source/output file(s) not found \xE2\x80\x94 pack is scaffold: {}\n",
                              missing.size(), join(missing));
  }
  if (plan.team) {
    // A team without members reads "(lead only)"; otherwise the members are listed after the lead.
    std::string members = plan.team->members.empty() ? " (lead only)" : ", members: " + join(plan.team->members);
    out += fmt::format("  agent team (Phase 4): would activate '{}' \xE2\x80\x94 lead '{}'{} \xE2\x86\x92 {} persona(s)\n",
                       plan.team->name, plan.team->lead, members, plan.personas.size());
  }
  if (!plan.event_triggered.empty()) {
    out += warn + fmt::format("{} event-triggered agent(s) not activated in v1 (Phase 4b): {}\n",
                              plan.event_triggered.size(), join(plan.event_triggered));
  }
  // Every plan warning gets the same indented warning prefix; none of them makes validation fail.
  for (const auto& w : plan.warnings) out += warn + w + "\n";
  co_return out;
}

async::Task<void> run_pack_command(PackCommand command, std::optional<std::string> config_path) {
  if (auto* v = std::get_if<PackCommand::Validate>(&command.value)) {
    fs::path path(v->dir);
    // A path that is a regular file or holds pack.yaml is validated as one pack; any other path is
    // scanned as a directory of packs.
    if (has_pack_manifest(path)) {
      write_stdout(co_await validate_pack(path));
      co_return;
    }
    co_await validate_directory(path);
    co_return;
  }
  // The variant is read as Install here; any other alternative would make std::get throw
  // std::bad_variant_access.
  co_await install_pack(fs::path(std::get<PackCommand::Install>(command.value).dir), std::move(config_path));
}

}  // namespace kestrune::cli
