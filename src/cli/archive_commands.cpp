/*
 * Turns the parsed backup and restore options into calls to the backup module. After the call
 * returns it prints one success line to standard output. Failures propagate as exceptions, and
 * then the line is not printed.
 */
#include "cli/archive_commands.h"

#include <fmt/format.h>

#include "backup/backup_command.h"
#include "backup/restore_command.h"
#include "cli/process.h"
#include "storage/db.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

void print_line(const std::string& line) { write_stdout(line + "\n"); }

}  // namespace

int run_backup_command(const toplevel::Backup& values) {
  std::optional<std::filesystem::path> encrypt;
  if (values.encrypt) encrypt = *values.encrypt;
  std::filesystem::path written = backup::run_backup(values.out, values.database_url, encrypt);
  print_line(fmt::format("backup written to {}", types::path_text(written)));
  return 0;
}

int run_restore_command(const toplevel::Restore& values) {
  backup::RestoreOptions options;
  options.input = values.input;
  options.outdir = values.outdir;
  if (values.identity) options.identity = *values.identity;
  // RestoreOptions expects a store path that is already resolved, so the conversion happens here,
  // before run_restore.
  if (values.restore_db) options.restore_db = storage::resolve_db_path(*values.restore_db);
  options.force = values.force;
  backup::run_restore(options);
  print_line("restore complete");
  return 0;
}

}  // namespace kestrune::cli
