/*
 * Wraps the `installed_skill_packs` table. Each of list, install and uninstall runs one statement
 * on a pooled connection through run_backend, which turns every failure into an
 * InstalledPackError. A uniqueness failure becomes AlreadyInstalled, and any other failure becomes
 * Backend. A NotFound thrown inside the uninstall job passes through unchanged.
 */
#include "storage/repositories/installed_skill_packs.h"

#include <string_view>
#include <utility>

#include "storage/repositories/row_codec.h"
#include "storage/repositories/timestamps.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// Orders by the stored text of `installed_at`, with no re-sort by instant afterwards.
constexpr std::string_view kListPacks =
    "SELECT id, pack_slug, version, config, installed_at FROM installed_skill_packs ORDER BY installed_at ASC";
constexpr std::string_view kInstallPack =
    "INSERT INTO installed_skill_packs (id, pack_slug, version, config, installed_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kUninstallPack = "DELETE FROM installed_skill_packs WHERE id = ?";

// Columns are found by name rather than by position, so the select list may be reordered without
// touching this reader.
InstalledSkillPack read_pack(const Statement& st) {
  InstalledSkillPack p;
  p.id = st.get_text(column_index(st, "id"));
  p.pack_slug = st.get_text(column_index(st, "pack_slug"));
  p.version = st.get_text(column_index(st, "version"));
  p.config = read_json_column(st, column_index(st, "config"));
  p.installed_at = read_timestamp(st, column_index(st, "installed_at"));
  return p;
}

// Every failure of a job becomes Backend with the error's own text.
template <typename F>
auto run_backend(const StorePool& pool, F job) -> asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  try {
    co_return co_await pool.run_raw(std::move(job));
  } catch (const InstalledPackError&) {
    throw;
  } catch (const DbError& e) {
    // The message text is the only sign of a duplicate here. Other constraint failures, and errors
    // of other kinds, fall through to Backend.
    if (e.kind() == DbError::Kind::Sqlite && e.message().find("UNIQUE constraint failed") != std::string::npos) {
      throw InstalledPackError::already_installed();
    }
    throw InstalledPackError::backend(e.display());
  } catch (const types::Error& e) {
    throw InstalledPackError::backend(e.display());
  }
}

}  // namespace

InstalledPackError::InstalledPackError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

InstalledPackError InstalledPackError::already_installed() {
  return InstalledPackError(Kind::AlreadyInstalled, "pack already installed");
}

InstalledPackError InstalledPackError::not_found() { return InstalledPackError(Kind::NotFound, "not found"); }

InstalledPackError InstalledPackError::backend(std::string text) {
  return InstalledPackError(Kind::Backend, "backend error: " + text);
}

types::Diag InstalledPackError::diagnostic() const {
  switch (kind_) {
    case Kind::AlreadyInstalled:
      return types::Diag::tuple("AlreadyInstalled");
    case Kind::NotFound:
      return types::Diag::tuple("NotFound");
    case Kind::Backend:
      break;
  }
  // Strips the prefix that backend() added, so the diagnostic carries the original text:
  // backend("disk I/O error") displays "backend error: disk I/O error" and diagnoses as
  // Backend("disk I/O error").
  return types::Diag::tuple("Backend", {types::Diag::text(display_.substr(std::string_view("backend error: ").size()))});
}

asio::awaitable<std::vector<InstalledSkillPack>> SqliteInstalledSkillPackStore::list() {
  auto job = [](Connection& c) {
    auto st = c.prepare(kListPacks);
    std::vector<InstalledSkillPack> out;
    while (st.step()) out.push_back(read_pack(st));
    return out;
  };
  co_return co_await run_backend(pool_, std::move(job));
}

asio::awaitable<InstalledSkillPack> SqliteInstalledSkillPackStore::install(InstalledSkillPack pack) {
  // Capturing `pack` by reference holds because the coroutine awaits the job before it moves
  // `pack` out.
  auto job = [&pack](Connection& c) {
    c.prepare(kInstallPack)
        .bind_all(pack.id, pack.pack_slug, pack.version, types::to_json_text(pack.config),
                  encode_timestamp(pack.installed_at))
        .execute();
  };
  co_await run_backend(pool_, std::move(job));
  co_return std::move(pack);
}

asio::awaitable<void> SqliteInstalledSkillPackStore::uninstall(std::string id) {
  auto job = [id = std::move(id)](Connection& c) {
    // Zero affected rows means no row had that id.
    if (c.prepare(kUninstallPack).bind_all(id).execute() == 0) throw InstalledPackError::not_found();
  };
  co_await run_backend(pool_, std::move(job));
}

}  // namespace kestrune::storage
