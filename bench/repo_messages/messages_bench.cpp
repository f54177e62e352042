// Inserting and listing 100,000 chat messages through the message
// repository, next to the same statements on one raw sqlite3 connection
// doing the same encoding and decoding. Each case reports both wall-clock
// times and their ratio (repository / raw) as counters.
//
//   durable:0  synchronous=OFF on both sides (a one-connection pool), so the
//              ratio shows the repository's own cost: the hop to a pool
//              worker and back, the coroutine, the per-call transaction.
//   durable:1  the store as it is opened (WAL, SQLite's default
//              synchronous=FULL, 16 connections): every insert waits for
//              its commit to reach the disk, on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/timestamps.h"
#include "types/content_block.h"
#include "types/ids.h"

using namespace kestrune;
using namespace kestrune::storage;
namespace asio = boost::asio;

namespace {

constexpr int64_t kPage = 1000;  // the sessions API's largest page
constexpr const char* kSession = "sess_bench";

// The statements of the repository, verbatim.
constexpr const char* kInsert =
    "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kList =
    "SELECT id, session_id, role, content, created_at FROM messages WHERE session_id = ? "
    "ORDER BY created_at ASC, id ASC LIMIT ? OFFSET ?";

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A migrated store holding the one session the messages belong to.
void prepare_store(const std::string& path) {
  auto pool = open_store_blocking(path, 1);
  run_migrations_blocking(pool);
  pool.run_blocking([](Connection& c) {
    c.prepare("INSERT INTO sessions (id, user_id, model) VALUES (?, 'owner', 'm')").bind_all(kSession).execute();
  });
}

// A turn's worth of variety: text, a tool call and its result.
std::vector<MessageRecord> make_messages(int64_t n) {
  auto start = *types::Timestamp::from_civil(2025, 3, 1, 9, 0, 0);
  std::vector<MessageRecord> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    MessageRecord m;
    m.id = types::new_message_id();
    m.session_id = kSession;
    m.created_at = *start.plus(std::chrono::milliseconds(i * 250));
    switch (i % 3) {
      case 0:
        m.role = types::Role::User;
        m.content = {types::TextBlock{"What changed in the deploy notes since yesterday? #" + std::to_string(i)}};
        break;
      case 1:
        m.role = types::Role::Assistant;
        m.content = {types::TextBlock{"Let me look."},
                     types::ToolCallBlock{"call_" + std::to_string(i), "read_file",
                                          types::Json{{"path", "notes/deploy.md"}, {"limit", 40}}}};
        break;
      default:
        m.role = types::Role::Tool;
        m.content = {types::ToolResultBlock{"call_" + std::to_string(i - 1),
                                            "Two services moved to the new cluster; the cache was flushed.", false}};
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

class RawStore {
 public:
  RawStore(const std::string& path, bool durable) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA foreign_keys = ON");
    if (!durable) exec("PRAGMA synchronous = OFF");
    begin_ = prepare("BEGIN");
    commit_ = prepare("COMMIT");
    insert_ = prepare(kInsert);
    list_ = prepare(kList);
  }
  ~RawStore() {
    for (auto* st : {begin_, commit_, insert_, list_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  void insert(const MessageRecord& m) {
    auto role = types::to_string(m.role);
    auto content = types::encode_content_blocks(m.content);
    auto created_at = encode_timestamp(m.created_at);
    step(begin_);
    bind_text(insert_, 1, m.id);
    bind_text(insert_, 2, m.session_id);
    bind_text(insert_, 3, role);
    bind_text(insert_, 4, content);
    bind_text(insert_, 5, created_at);
    step(insert_);
    step(commit_);
  }

  std::vector<MessageRecord> list(int64_t limit, int64_t offset) {
    std::vector<MessageRecord> out;
    step(begin_);
    bind_text(list_, 1, kSession);
    sqlite3_bind_int64(list_, 2, limit);
    sqlite3_bind_int64(list_, 3, offset);
    while (sqlite3_step(list_) == SQLITE_ROW) {
      MessageRecord m;
      m.id = text(0);
      m.session_id = text(1);
      m.role = *types::parse_role(text(2));
      m.content = types::decode_content_blocks(text(3));
      m.created_at = *parse_stored_timestamp(text(4));
      out.push_back(std::move(m));
    }
    sqlite3_reset(list_);
    step(commit_);
    return out;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return st;
  }
  void step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  static void bind_text(sqlite3_stmt* st, int pos, std::string_view v) {
    sqlite3_bind_text64(st, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  std::string_view text(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(list_, col));
    return {p, static_cast<size_t>(sqlite3_column_bytes(list_, col))};
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* list_ = nullptr;
};

template <typename F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(asio::awaitable<void> work) {
  asio::io_context io;
  asio::co_spawn(io, std::move(work), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

asio::awaitable<void> insert_all(MessageRepository& repo, std::vector<MessageRecord> messages) {
  for (auto& m : messages) co_await repo.insert_message(std::move(m));
}

asio::awaitable<void> list_page(MessageRepository& repo, int64_t offset, size_t& seen) {
  auto page = co_await repo.list_messages(kSession, kPage, offset);
  seen += page.size();
}

}  // namespace

// Raw and repository work alternate in chunks of kChunk messages (and page
// by page when listing), so both sides meet the same load of a shared
// machine and its disk.
static void BM_Messages_RepositoryVsRaw(benchmark::State& state) {
  constexpr int64_t kChunk = 1000;
  const int64_t n = state.range(0);
  const bool durable = state.range(1) != 0;
  auto messages = make_messages(n);
  for (auto _ : state) {
    BenchDir dir;
    auto raw_path = dir.file("raw.db");
    auto repo_path = dir.file("repo.db");
    prepare_store(raw_path);
    prepare_store(repo_path);

    // synchronous is a setting of each connection: a pool of one, to set it.
    PoolOptions options;
    if (!durable) options.max_connections = 1;
    auto pool = open_store_blocking(repo_path, options);
    if (!durable) pool.run_blocking([](Connection& c) { c.execute("PRAGMA synchronous = OFF"); });
    SqliteMessageRepository repo(pool);
    RawStore raw(raw_path, durable);

    double raw_insert = 0, repo_insert = 0;
    for (int64_t from = 0; from < n; from += kChunk) {
      auto first = messages.begin() + from;
      auto last = messages.begin() + std::min(n, from + kChunk);
      raw_insert += seconds([&] {
        for (auto it = first; it != last; ++it) raw.insert(*it);
      });
      std::vector<MessageRecord> chunk(first, last);  // the repository takes its records by value
      repo_insert += seconds([&] { run(insert_all(repo, std::move(chunk))); });
    }

    size_t raw_seen = 0, repo_seen = 0;
    double raw_list = 0, repo_list = 0;
    for (int64_t offset = 0; offset < n; offset += kPage) {
      raw_list += seconds([&] { raw_seen += raw.list(kPage, offset).size(); });
      repo_list += seconds([&] { run(list_page(repo, offset, repo_seen)); });
    }
    if (raw_seen != static_cast<size_t>(n) || repo_seen != static_cast<size_t>(n)) {
      state.SkipWithError("a listing lost messages");
      break;
    }

    state.counters["insert_raw_s"] = raw_insert;
    state.counters["insert_repo_s"] = repo_insert;
    state.counters["insert_ratio"] = repo_insert / raw_insert;
    state.counters["list_raw_s"] = raw_list;
    state.counters["list_repo_s"] = repo_list;
    state.counters["list_ratio"] = repo_list / raw_list;
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
// durable:1 waits for the disk on every commit (about 0.3 to 4 ms here), so
// it runs 10,000 messages; the repository's own cost shows in durable:0.
BENCHMARK(BM_Messages_RepositoryVsRaw)
    ->ArgNames({"messages", "durable"})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
