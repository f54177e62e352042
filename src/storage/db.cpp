#include "storage/db.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "log/log.h"
#include "storage/pool.h"
#include "types/private_dirs.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "kestrune_storage::db";

// Decodes one UTF-8 sequence at s[i]. Returns false (and leaves i) on an
// invalid or truncated sequence.
bool decode_utf8(std::string_view s, size_t& i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  char32_t v = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    v = (v << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  i += len;
  cp = v;
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    if (!decode_utf8(s, i, cp)) return false;
  }
  return true;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t i = 0, first = s.size(), last_end = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = 0;
    bool ok = decode_utf8(s, i, cp);
    if (!ok) ++i;  // a stray byte is not white space
    if (!ok || !is_white_space(cp)) {
      if (first == s.size()) first = start;
      last_end = i;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, last_end - first);
}

// The directory is created owner-only (it is usually the configuration
// directory too); an existing one keeps its mode.
void create_parent_directory(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  types::create_private_directories(parent, ec);
  if (ec) throw DbError::io("cannot create directory " + parent.string() + ": " + ec.message());
}

// The store file and its two companions, in the order they are checked.
std::array<std::string, 3> store_files(const std::filesystem::path& path) {
  const std::string base = path.string();
  return {base, base + "-wal", base + "-shm"};
}

// A store file its owner made read-only is refused, not made writable
// behind the owner's back.
void refuse_read_only_files(const std::filesystem::path& path) {
  for (const std::string& file : store_files(path)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) continue;
    throw DbError::io(fmt::format(
        "SQLite store file {} is read-only (mode {:04o}); its mode is left as it is: make it writable by its owner "
        "(chmod u+w) to use this store",
        file, st.st_mode & 07777));
  }
}

// The file is created owner-only already; this narrows a store that was
// created wider by an older build or by hand. Bits are only ever taken
// away.
void restrict_permissions(const std::filesystem::path& path) {
  for (const std::string& file : store_files(path)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
    } else {
      const mode_t narrowed = st.st_mode & 0600;
      if ((st.st_mode & 07777) == narrowed || ::chmod(file.c_str(), narrowed) == 0) continue;
    }
    log::warn(kLogTarget, "failed to restrict SQLite store permissions to 0o600 (SEC-08)",
              {{"path", file}, {"error", std::strerror(errno)}});
  }
}

}  // namespace

StorePool::StorePool(std::filesystem::path path, PoolOptions options)
    : core_(std::make_shared<detail::PoolCore>(std::move(path), options)) {}

const std::filesystem::path& StorePool::path() const { return core_->path(); }

size_t StorePool::open_connections() const { return core_->open_connections(); }

asio::awaitable<void> StorePool::run_erased(std::shared_ptr<detail::PoolCore> core, Job job, bool map_errors) {
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&core, &job](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          core->submit(std::move(job), [h](std::exception_ptr e) {
            // Resume on the awaiting coroutine's executor, never on the
            // worker thread. The copy counts as work until it is destroyed:
            // the resumed coroutine may finish the context's last work while
            // post() is still signalling, and its owner may then destroy the
            // context. A tracking strand releases its strand state before its
            // work, so the last reference to a task's strand may be dropped
            // here safely.
            auto ex = asio::prefer(asio::get_associated_executor(*h), asio::execution::outstanding_work.tracked);
            asio::post(ex, [h, e = std::move(e)]() mutable { std::move (*h)(std::move(e)); });
          });
        },
        asio::use_awaitable);
  } catch (...) {
    if (!map_errors) throw;
    std::rethrow_exception(map_database_exception(std::current_exception()));
  }
}

void StorePool::run_blocking_erased(Job job, bool map_errors) const {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  core_->submit(std::move(job), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(std::move(e));
    } else {
      done->set_value();
    }
  });
  try {
    result.get();
  } catch (...) {
    if (!map_errors) throw;
    std::rethrow_exception(map_database_exception(std::current_exception()));
  }
}

std::filesystem::path default_db_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    std::string_view value(xdg);
    if (valid_utf8(value) && !trim_white_space(value).empty()) {
      return std::filesystem::path(std::string(value)) / "kestrune" / "data.db";
    }
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(std::string(home)) / ".kestrune" / "data.db";
  }
  return "data.db";
}

std::filesystem::path resolve_db_path(std::string_view url) {
  std::string_view s = trim_white_space(url);
  if (s.empty() || s == "default") return default_db_path();
  if (s.starts_with("sqlite://")) {
    s.remove_prefix(9);
  } else if (s.starts_with("sqlite:")) {
    s.remove_prefix(7);
  }
  if (s.empty() || s == ":memory:") return default_db_path();
  return std::filesystem::path(std::string(s));
}

asio::awaitable<StorePool> open_store(std::string url, PoolOptions options) {
  auto path = resolve_db_path(url);
  create_parent_directory(path);
  refuse_read_only_files(path);
  StorePool pool(path, options);
  // The first job opens the first connection (creating the file); the
  // permissions are narrowed on the worker too, to keep file-system calls
  // off the caller's thread.
  co_await pool.run_raw([&path](Connection&) { restrict_permissions(path); });
  co_return pool;
}

asio::awaitable<StorePool> open_store(std::string url, uint32_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  return open_store(std::move(url), options);
}

StorePool open_store_blocking(std::string_view url, PoolOptions options) {
  auto path = resolve_db_path(url);
  create_parent_directory(path);
  refuse_read_only_files(path);
  StorePool pool(path, options);
  pool.run_blocking_raw([&path](Connection&) { restrict_permissions(path); });
  return pool;
}

StorePool open_store_blocking(std::string_view url, uint32_t max_connections) {
  PoolOptions options;
  options.max_connections = max_connections;
  return open_store_blocking(url, options);
}

boost::asio::awaitable<StorePool> open_store_read_only(std::filesystem::path path) {
  PoolOptions options;
  options.max_connections = 1;
  options.read_only = true;
  StorePool pool(std::move(path), options);
  co_await pool.run_raw([](Connection&) {});
  co_return pool;
}

}  // namespace kestrune::storage
