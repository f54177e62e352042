/*
 * Implements the export and import arms of the memory command. Both open the memory store as serve
 * does: they load the settings, open and migrate the SQLite store, and build the store with the
 * configured embedder. Export checks its output target first, lists every memory of the chosen
 * kind, and writes them as JSON Lines to a file or to standard output. Import reads the file and
 * checks its UTF-8, hands it to import_memories_jsonl and prints the report. Memory-layer errors
 * are rethrown with the step named.
 */
#include "cli/memory_command.h"

#include <limits>

#include <fmt/format.h>

#include "cli/process.h"
#include "cli/settings_loading.h"
#include "core/in_context.h"
#include "memory/build.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "types/file_output.h"
#include "types/input_file.h"
#include "types/lines.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

// The memory store over the local database, as serve builds it.
async::Task<std::shared_ptr<memory::MemoryStore>> open_local_memory_store(std::optional<std::string> config_path) {
  settings::Settings settings = load_cli_settings(config_path);
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  co_return memory::build_memory_store(pool, settings.memory.embedder);
}

// A new export file gets the usual mode (0666 less the umask); one it
// replaces keeps its own.
constexpr types::FileOutputOptions kExportFileOutput{.mode = 0666, .keep_replaced_mode = true};

// Produces messages like "export memories: <reason>" or "import memories: <reason>".
[[noreturn]] void throw_memory_step_error(std::string_view step, const memory::MemoryError& e) {
  throw types::Error(fmt::format("{} memories: {}", step, e.display()));
}

void write_export_file(const std::string& path, const std::string& text) {
  types::with_context(fmt::format("write to {}", path), [&] {
    types::write_file_replacing(path, text, kExportFileOutput);
  });
}

// An export's target that is not a regular file is refused before the store
// is opened.
void check_export_target(const std::string& path) {
  // Only resolves the target. A directory or FIFO path then fails with the same "write to" context
  // as the real write, before any store work.
  types::with_context(fmt::format("write to {}", path), [&] { types::resolve_output_target(path); });
}

std::string read_import_file(const std::string& path) {
  return types::with_context(fmt::format("read {}", path), [&] {
    // At most kMaxInputFileBytes are read. The UTF-8 check reports the offset of the first bad
    // sequence, e.g. a lone 0xFF at offset 10 gives "at byte 10".
    std::string text = types::read_input_file(path, types::kMaxInputFileBytes);
    size_t bad = types::first_invalid_utf8(text);
    if (bad != std::string::npos) {
      throw types::Error(fmt::format("stream did not contain valid UTF-8 (invalid sequence at byte {})", bad));
    }
    return text;
  });
}

async::Task<void> export_memories(MemoryCommand::Export args, std::optional<std::string> config_path) {
  // Checked before the store is opened, so a bad --out fails without touching the database.
  if (args.out) check_export_target(*args.out);
  auto store = co_await open_local_memory_store(std::move(config_path));
  std::optional<memory::MemoryKind> kind = parse_memory_kind_option(args.kind);
  std::string text;
  try {
    std::vector<std::string> no_tags;
    // No tag filter and the largest possible limit, so every memory of the kind, or of every kind
    // when none is given, is listed.
    auto records = co_await store->list_memories(kind, std::move(no_tags), std::numeric_limits<uint64_t>::max(), 0);
    text = memory::export_memories_jsonl(records);
  } catch (const memory::MemoryError& e) {
    throw_memory_step_error("export", e);
  }
  if (args.out) {
    write_export_file(*args.out, text);
    // The count printed is the number of LF-separated lines in the JSON Lines text.
    write_stdout(fmt::format("exported {} memorie(s) to {}\n", types::split_lf_lines(text).size(), *args.out));
  } else {
    write_stdout(text);
  }
}

async::Task<void> import_memories(MemoryCommand::Import args, std::optional<std::string> config_path) {
  // The store is opened and migrated before the import file is read, so a missing file is reported
  // only after that.
  auto store = co_await open_local_memory_store(std::move(config_path));
  std::string text = read_import_file(args.file);
  memory::MemoryImportReport report;
  try {
    report = co_await memory::import_memories_jsonl(store, std::move(text));
  } catch (const memory::MemoryError& e) {
    throw_memory_step_error("import", e);
  }
  write_stdout(render_import_summary(report));
}

}  // namespace

std::optional<memory::MemoryKind> parse_memory_kind_option(const std::optional<std::string>& kind) {
  // No --kind means no filter; otherwise the text must name one of the three kinds.
  if (!kind) return std::nullopt;
  auto parsed = memory::memory_kind_from_text(*kind);
  if (!parsed) {
    throw types::Error(
        fmt::format("unknown kind '{}': expected one of 'facts', 'episodes', 'preferences'", *kind));
  }
  return parsed;
}

std::string render_import_summary(const memory::MemoryImportReport& report) {
  // Skipped lines follow in report order, and the aborted reason is added only when present.
  std::string out = fmt::format("imported {} memorie(s), skipped {} line(s)\n", report.imported, report.skipped.size());
  for (const auto& s : report.skipped) out += fmt::format("  line {}: {}\n", s.line, s.reason);
  if (report.aborted) out += fmt::format("ABORTED: {}\n", *report.aborted);
  return out;
}

async::Task<void> run_memory_command(MemoryCommand command, std::optional<std::string> config_path) {
  if (auto* e = std::get_if<MemoryCommand::Export>(&command.value)) {
    co_await export_memories(std::move(*e), std::move(config_path));
  } else {
    // Any value other than Export is taken as Import.
    co_await import_memories(std::get<MemoryCommand::Import>(std::move(command.value)), std::move(config_path));
  }
}

}  // namespace kestrune::cli
