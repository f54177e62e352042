// Fixtures for the session, message, settings and IM identity repository
// tests: a migrated store in a temporary directory, a raw second connection
// to it, and a probe that sees connections wait for the WAL write lock.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "storage/db.h"
#include "storage/support.h"
#include "store_common.h"

namespace kestrune::storage::testing {

// A store with every migration applied, in a directory of its own.
class MigratedStore {
 public:
  // `busy_timeout`: how long a write waits for another writer's lock.
  explicit MigratedStore(uint32_t connections = 4,
                         std::chrono::milliseconds busy_timeout = PoolOptions{}.busy_timeout) {
    std::filesystem::copy_file(migrated_template(), path());
    PoolOptions options;
    options.max_connections = connections;
    options.busy_timeout = busy_timeout;
    pool_.emplace(open_store_blocking(path(), options));
  }
  std::string path() const { return dir_.file("data.db"); }
  // The file every store starts as a copy of (store_common.h).
  static const std::string& migrated_template() { return testing::migrated_template(); }
  const StorePool& pool() const { return *pool_; }

  // Runs SQL that returns nothing, bypassing the repositories.
  void exec(const std::string& sql) const {
    pool_->run_blocking_raw([&](Connection& c) { c.execute(sql); });
  }
  // The first column of the first row as text ("" for NULL or no row).
  std::string text(const std::string& sql) const {
    return pool_->run_blocking_raw([&](Connection& c) -> std::string {
      auto st = c.prepare(sql);
      if (!st.step() || st.is_null(0)) return "";
      return st.get_text(0);
    });
  }
  int64_t count(const std::string& sql) const {
    return pool_->run_blocking_raw([&](Connection& c) {
      auto st = c.prepare(sql);
      st.step_one();
      return st.get_int(0);
    });
  }

 private:
  TempDir dir_;
  std::optional<StorePool> pool_;
};

// A raw connection to the store's file, outside the pool: the "other
// writer" of lock tests.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawConnection() { sqlite3_close(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "exec failed";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// Sees, process-wide, every connection that is refused a WAL file's write
// lock because another connection holds it: a connection waiting in its
// busy handler, or one failing at once. Installing it wraps the default
// VFS (calls pass straight through), so it must be installed before the
// store under test is opened.
class WriteLockProbe {
 public:
  static WriteLockProbe& install() {
    static WriteLockProbe* probe = new WriteLockProbe();
    return *probe;
  }

  void reset() {
    std::lock_guard lk(mu_);
    refused_.clear();
  }
  // True once `n` distinct connections were refused since reset().
  bool wait_for_refused(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return refused_.size() >= n; });
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  WriteLockProbe() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;  // same pAppData: the real functions serve the rest
    vfs_.pNext = nullptr;
    vfs_.zName = "kestrune-write-lock-probe";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    init_methods();
    sqlite3_vfs_register(&vfs_, 1);
  }

  void note(const void* file) {
    {
      std::lock_guard lk(mu_);
      refused_.insert(file);
    }
    cv_.notify_all();
  }

  static File* as(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return as(f)->real(); }
  static const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto& self = install();
    auto* pf = as(file);
    std::memset(pf->real(), 0, static_cast<size_t>(self.real_->szOsFile));
    int rc = self.real_->xOpen(self.real_, name, pf->real(), flags, out_flags);
    pf->base.pMethods = pf->real()->pMethods ? &self.methods_ : nullptr;
    return rc;
  }

  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    int rc = m(f)->xShmLock(real(f), offset, n, flags);
    // Offset 0 is the WAL write lock.
    if (rc == SQLITE_BUSY && offset == 0 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
      install().note(f);
    }
    return rc;
  }

  void init_methods() {
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return m(f)->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return m(f)->xRead(real(f), p, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      return m(f)->xWrite(real(f), p, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return m(f)->xTruncate(real(f), s); };
    methods_.xSync = [](sqlite3_file* f, int fl) { return m(f)->xSync(real(f), fl); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return m(f)->xFileSize(real(f), s); };
    methods_.xLock = [](sqlite3_file* f, int l) { return m(f)->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return m(f)->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return m(f)->xCheckReservedLock(real(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return m(f)->xFileControl(real(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return m(f)->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
      return m(f)->iVersion >= 2 ? m(f)->xShmMap(real(f), pg, sz, ext, pp) : SQLITE_IOERR;
    };
    methods_.xShmLock = &shm_lock;
    methods_.xShmBarrier = [](sqlite3_file* f) {
      if (m(f)->iVersion >= 2) m(f)->xShmBarrier(real(f));
    };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) {
      return m(f)->iVersion >= 2 ? m(f)->xShmUnmap(real(f), del) : SQLITE_OK;
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
      if (m(f)->iVersion >= 3) return m(f)->xFetch(real(f), o, n, pp);
      *pp = nullptr;
      return SQLITE_OK;
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return m(f)->iVersion >= 3 ? m(f)->xUnfetch(real(f), o, p) : SQLITE_OK;
    };
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<const void*> refused_;
};

}  // namespace kestrune::storage::testing
