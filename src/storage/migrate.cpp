#include "storage/migrate.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/connection.h"

namespace kestrune::storage {

namespace detail {
// Generated at build time from src/storage/migrations/*.sql.
struct MigrationSource {
  int64_t version;
  const char* description;
  const unsigned char* data;
  size_t size;
};
extern const MigrationSource kMigrationSources[];
extern const size_t kMigrationSourceCount;
}  // namespace detail

using types::Diag;

namespace {

// Versions whose text rebuilds a table that other tables reference.
constexpr int64_t kRebuildVersions[] = {35, 39};

constexpr std::string_view kCreateBookkeeping = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))";
constexpr std::string_view kFirstDirty =
    "SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1";
constexpr std::string_view kApplied = "SELECT version, checksum FROM schema_migrations ORDER BY version";
constexpr std::string_view kRecord =
    "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
    "VALUES (?1, ?2, TRUE, ?3, -1)";
constexpr std::string_view kRecordTime = "UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2";
constexpr std::string_view kReadBusyTimeout = "PRAGMA busy_timeout";

// How long the runner's connection waits for the write lock. Every process
// that opens the store runs the migrations; on a new or older store the
// first to take the lock applies them one transaction after another, taking
// it again at once after each commit, and the others wait until it is done:
// on a slow or loaded machine that outlasts the store's usual wait. On a
// current store the runner writes nothing, so it never waits.
constexpr std::chrono::milliseconds kMigrationLockWait = std::chrono::minutes(10);

std::array<uint8_t, 48> sha384(std::string_view text) {
  std::array<uint8_t, 48> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha384(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("SHA-384 of a migration text failed");
  }
  return out;
}

// Runs one of the runner's own steps, reporting database failures as the
// runner's general execution error.
template <typename F>
auto step(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const DbError& e) {
    throw MigrateError::execute(e);
  }
}

// Violations reported by PRAGMA foreign_key_check, counted per
// (child table, parent table). Row ids are left out: a rebuilt table gives
// its rows new ones.
std::map<std::pair<std::string, std::string>, int64_t> foreign_key_violations(Connection& c) {
  std::map<std::pair<std::string, std::string>, int64_t> out;
  auto st = c.prepare("PRAGMA foreign_key_check");
  while (st.step()) ++out[{st.get_text(0), st.get_text(2)}];
  return out;
}

using AppliedMigrations = std::vector<std::pair<int64_t, Blob>>;

AppliedMigrations read_applied(Connection& c) {
  AppliedMigrations applied;
  auto st = c.prepare(kApplied);
  while (st.step()) applied.emplace_back(st.get_int(0), st.get_blob(1));
  return applied;
}

const Blob* recorded_checksum(const AppliedMigrations& applied, int64_t version) {
  auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.first == version; });
  return it == applied.end() ? nullptr : &it->second;
}

void refuse_unknown_versions(const AppliedMigrations& applied, std::span<const EmbeddedMigration> migrations) {
  for (const auto& [version, checksum] : applied) {
    bool known = std::any_of(migrations.begin(), migrations.end(),
                             [v = version](const EmbeddedMigration& m) { return m.version == v; });
    if (!known) throw MigrateError::version_missing(version);
  }
}

// Applies `m` unless it is recorded by the time the transaction holds the
// write lock: every process that opens the store runs the migrations, and
// another one may have applied `m` since `applied` was read. Returns false,
// with `applied` read again inside the transaction, when `m` was recorded.
bool apply(Connection& c, const EmbeddedMigration& m, AppliedMigrations& applied) {
  const bool relax = m.rebuilds_referenced_table;
  if (relax) step([&] { c.set_foreign_keys(false); });
  // Declared before the transaction so that it runs after the rollback:
  // SQLite ignores the foreign_keys switch inside a transaction.
  struct RestoreForeignKeys {
    Connection& c;
    bool armed;
    ~RestoreForeignKeys() {
      if (!armed) return;
      try {
        c.set_foreign_keys(true);
      } catch (...) {
        c.discard();
      }
    }
  } restore{c, relax};

  // Immediate: a deferred transaction that has read could not take the
  // write lock once another process had written.
  auto tx = step([&] { return std::make_unique<Transaction>(c, TxMode::Immediate); });
  AppliedMigrations current = step([&] { return read_applied(c); });
  if (recorded_checksum(current, m.version) != nullptr) {
    applied = std::move(current);
    return false;
  }
  std::map<std::pair<std::string, std::string>, int64_t> before;
  if (relax) step([&] { before = foreign_key_violations(c); });
  auto start = std::chrono::steady_clock::now();
  try {
    c.execute(m.sql);
    if (relax) {
      for (const auto& [key, count] : foreign_key_violations(c)) {
        auto it = before.find(key);
        if (it == before.end() || count > it->second) {
          throw DbError::sqlite(787, fmt::format("FOREIGN KEY constraint failed: {} has {} row(s) referencing "
                                                 "missing rows of {}",
                                                 key.first, count - (it == before.end() ? 0 : it->second),
                                                 key.second));
        }
      }
    }
  } catch (const DbError& e) {
    throw MigrateError::execute_migration(m.version, e);
  }
  step([&] {
    c.prepare(kRecord).bind_all(m.version, m.description, m.checksum).execute();
    tx->commit();
  });
  tx.reset();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  step([&] { c.prepare(kRecordTime).bind_all(static_cast<int64_t>(elapsed.count()), m.version).execute(); });
  return true;
}

// Gives the connection the runner's wait for the write lock, and its own
// back at the end.
class MigrationLockWait {
 public:
  explicit MigrationLockWait(Connection& c) : c_(c) {
    auto st = c_.prepare(kReadBusyTimeout);
    st.step_one();
    previous_ms_ = st.get_int(0);
    c_.execute(fmt::format("PRAGMA busy_timeout = {}", kMigrationLockWait.count()));
  }
  MigrationLockWait(const MigrationLockWait&) = delete;
  MigrationLockWait& operator=(const MigrationLockWait&) = delete;
  ~MigrationLockWait() {
    try {
      c_.execute(fmt::format("PRAGMA busy_timeout = {}", previous_ms_));
    } catch (...) {
      c_.discard();
    }
  }

 private:
  Connection& c_;
  int64_t previous_ms_ = 0;
};

void migrate(Connection& c, std::span<const EmbeddedMigration> migrations) {
  auto lock_wait = step([&] { return std::make_unique<MigrationLockWait>(c); });
  step([&] { c.execute(kCreateBookkeeping); });

  step([&] {
    auto st = c.prepare(kFirstDirty);
    if (st.step()) throw MigrateError::dirty(st.get_int(0));
  });

  AppliedMigrations applied = step([&] { return read_applied(c); });
  refuse_unknown_versions(applied, migrations);

  for (const auto& m : migrations) {
    const Blob* checksum = recorded_checksum(applied, m.version);
    if (checksum == nullptr) {
      if (apply(c, m, applied)) continue;
      refuse_unknown_versions(applied, migrations);
      checksum = recorded_checksum(applied, m.version);
    }
    if (!std::equal(checksum->begin(), checksum->end(), m.checksum.begin(), m.checksum.end())) {
      throw MigrateError::version_mismatch(m.version);
    }
  }
}

}  // namespace

EmbeddedMigration make_migration(int64_t version, std::string_view description, std::string_view sql,
                                 bool rebuilds_referenced_table) {
  return EmbeddedMigration{version, description, sql, sha384(sql), rebuilds_referenced_table};
}

std::span<const EmbeddedMigration> embedded_migrations() {
  static const std::vector<EmbeddedMigration> list = [] {
    std::vector<EmbeddedMigration> out;
    out.reserve(detail::kMigrationSourceCount);
    for (size_t i = 0; i < detail::kMigrationSourceCount; ++i) {
      const auto& s = detail::kMigrationSources[i];
      bool rebuild = std::find(std::begin(kRebuildVersions), std::end(kRebuildVersions), s.version) !=
                     std::end(kRebuildVersions);
      out.push_back(make_migration(s.version, s.description,
                                   std::string_view(reinterpret_cast<const char*>(s.data), s.size), rebuild));
    }
    return out;
  }();
  return list;
}

MigrateError::MigrateError(Kind kind, int64_t version, std::string display, std::exception_ptr cause)
    : types::Error(std::move(display), std::move(cause)), kind_(kind), version_(version) {}

MigrateError MigrateError::execute(DbError cause) {
  auto display = fmt::format("while executing migrations: {}", cause.display());
  return MigrateError(Kind::Execute, 0, std::move(display), std::make_exception_ptr(std::move(cause)));
}

MigrateError MigrateError::execute_migration(int64_t version, DbError cause) {
  auto display = fmt::format("while executing migration {}: {}", version, cause.display());
  return MigrateError(Kind::ExecuteMigration, version, std::move(display), std::make_exception_ptr(std::move(cause)));
}

MigrateError MigrateError::dirty(int64_t version) {
  return MigrateError(
      Kind::Dirty, version,
      fmt::format("migration {} is partially applied; fix and remove row from `schema_migrations` table", version));
}

MigrateError MigrateError::version_missing(int64_t version) {
  return MigrateError(
      Kind::VersionMissing, version,
      fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
}

MigrateError MigrateError::version_mismatch(int64_t version) {
  return MigrateError(Kind::VersionMismatch, version,
                      fmt::format("migration {} was previously applied but has been modified", version));
}

Diag MigrateError::diagnostic() const {
  switch (kind_) {
    case Kind::Execute: return Diag::tuple("Execute", {Diag::raw(types::debug_of(cause_))});
    case Kind::ExecuteMigration:
      return Diag::tuple("ExecuteMigration", {Diag::integer(version_), Diag::raw(types::debug_of(cause_))});
    case Kind::Dirty: return Diag::tuple("Dirty", {Diag::integer(version_)});
    case Kind::VersionMissing: return Diag::tuple("VersionMissing", {Diag::integer(version_)});
    case Kind::VersionMismatch: return Diag::tuple("VersionMismatch", {Diag::integer(version_)});
  }
  return Diag::tuple("Unknown");
}

boost::asio::awaitable<void> run_migrations(StorePool pool, std::span<const EmbeddedMigration> migrations) {
  try {
    co_await pool.run_raw([migrations](Connection& c) { migrate(c, migrations); });
  } catch (const DbError& e) {
    // Only taking the connection can fail this way; the job reports its
    // own failures as MigrateError.
    throw MigrateError::execute(e);
  }
}

boost::asio::awaitable<void> run_migrations(StorePool pool) { return run_migrations(std::move(pool), embedded_migrations()); }

void run_migrations_blocking(const StorePool& pool, std::span<const EmbeddedMigration> migrations) {
  try {
    pool.run_blocking_raw([migrations](Connection& c) { migrate(c, migrations); });
  } catch (const DbError& e) {
    throw MigrateError::execute(e);
  }
}

void run_migrations_blocking(const StorePool& pool) { run_migrations_blocking(pool, embedded_migrations()); }

}  // namespace kestrune::storage
