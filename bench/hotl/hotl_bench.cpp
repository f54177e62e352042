// HOTL checks and argument masking next to their bare parts.
//
// Enforce: a scope with two policies over a ledger of 10^6 rows, 10^4 of
// them inside both windows; one check is a policy read, a ledger insert and
// two window queries. Beside it the bare window query on the same table.
// Masking: a 1 MB argument document under a policy that selects one member
// in every element, and under no policy (every string through the secret
// patterns), beside a plain copy of the document.
// Suspension: one gate check that ends in Suspend (enforcer, redaction
// policies, masking, both rows, the waiter, the audit append), beside the
// same two inserts and one audit append done directly.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "audit/sqlite_sink.h"
#include "hotl/enforcer.h"
#include "hotl/gates.h"
#include "hotl/redaction.h"
#include "log/log.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "types/ids.h"
#include "types/time.h"

using namespace kestrune;
namespace asio = boost::asio;

namespace {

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

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  auto fut = asio::co_spawn(io, wrap(std::move(aw)), asio::use_future);
  io.restart();
  io.run();
  return std::move(*fut.get());
}

constexpr const char* kScope = "tool_call.write_file";

struct Ledger {
  BenchDir dir;
  storage::StorePool pool;

  Ledger() : pool(storage::open_store_blocking(dir.file("data.db"), 4)) {
    storage::run_migrations_blocking(pool);
    auto old = types::format_rfc3339(*types::Timestamp::now().plus(-std::chrono::hours(48)));
    auto recent = types::format_rfc3339(*types::Timestamp::now().plus(-std::chrono::minutes(10)));
    pool.run_blocking([&](storage::Connection& c) {
      storage::Transaction tx(c, storage::TxMode::Immediate);
      auto st = c.prepare("INSERT INTO hotl_usage_log (scope, amount, occurred_at) VALUES (?, 1.0, ?)");
      for (int i = 0; i < 1'000'000; ++i) {
        // Half of the old rows belong to other scopes.
        const char* scope = (i % 2 == 0 || i >= 990'000) ? kScope : "tool_call.read_file";
        st.bind_all(std::string(scope), i >= 990'000 ? recent : old);
        st.execute();
        st.reset();
      }
      tx.commit();
    });
  }
};

Ledger& ledger() {
  static Ledger l;
  return l;
}

void BM_EnforceTwoPolicies(benchmark::State& state) {
  auto& l = ledger();
  asio::io_context io;
  auto policies = std::make_shared<hotl::SqliteHotlPolicyStore>(l.pool);
  run(io, policies->create_hotl_policy({kScope, 3600, 1'000'000'000, std::nullopt, std::nullopt}));
  run(io, policies->create_hotl_policy({kScope, 7200, std::nullopt, std::nullopt, 1e12}));
  hotl::SqliteHotlEnforcer enforcer(l.pool, policies);
  for (auto _ : state) {
    auto v = run(io, enforcer.enforce(kScope, 1.0));
    if (v.kind != hotl::EnforcerVerdict::Kind::Allow) state.SkipWithError(v.reason.c_str());
  }
  l.pool.run_blocking([](storage::Connection& c) { c.execute("DELETE FROM hotl_policies"); });
}
BENCHMARK(BM_EnforceTwoPolicies)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareWindowQuery(benchmark::State& state) {
  auto& l = ledger();
  auto bound = types::format_rfc3339(*types::Timestamp::now().plus(-std::chrono::hours(1)));
  for (auto _ : state) {
    auto n = l.pool.run_blocking([&](storage::Connection& c) {
      auto st = c.prepare(
          "SELECT CAST(COUNT(*) AS REAL), CAST(SUM(amount) AS REAL) FROM hotl_usage_log "
          "WHERE scope = ? AND occurred_at >= ?");
      st.bind_all(std::string(kScope), bound);
      st.step_one();
      return st.get_double(0);
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareWindowQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);

// About 1 MB: records with a secret member, an e-mail and free text.
const types::Json& megabyte_args() {
  static types::Json doc = [] {
    types::Json items = types::Json::array();
    std::string text(120, 'x');
    for (int i = 0; i < 4000; ++i) {
      items.push_back({{"id", i},
                       {"token", "Bearer abc.def." + std::to_string(i)},
                       {"owner", "user" + std::to_string(i) + "@example.com"},
                       {"note", text},
                       {"tags", {"a", "b", "c"}}});
    }
    return types::Json{{"path", "/tmp/out.json"}, {"items", std::move(items)}};
  }();
  return doc;
}

void BM_CopyArgs(benchmark::State& state) {
  const auto& doc = megabyte_args();
  for (auto _ : state) {
    types::Json copy = doc;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(types::to_json_text(doc).size()));
}
BENCHMARK(BM_CopyArgs)->Unit(benchmark::kMillisecond);

void BM_MaskArgsWithPolicy(benchmark::State& state) {
  const auto& doc = megabyte_args();
  storage::RedactionPolicyRecord p;
  p.id = types::random_uuid_bytes();
  p.scope = kScope;
  p.jsonpath = "$.items[*].token";
  p.applies_to = {"sse"};
  for (auto _ : state) {
    hotl::ArgsRedactor r({p});
    auto out = r.redact_tool_args(kScope, doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(types::to_json_text(doc).size()));
}
BENCHMARK(BM_MaskArgsWithPolicy)->Unit(benchmark::kMillisecond);

void BM_MaskArgsWithoutPolicy(benchmark::State& state) {
  const auto& doc = megabyte_args();
  log::set_filter("off");
  for (auto _ : state) {
    hotl::ArgsRedactor r({});
    auto out = r.redact_tool_args(kScope, doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(types::to_json_text(doc).size()));
}
BENCHMARK(BM_MaskArgsWithoutPolicy)->Unit(benchmark::kMillisecond);

struct SuspensionStore {
  BenchDir dir;
  storage::StorePool pool;
  std::shared_ptr<audit::SqliteAuditSink> sink;

  SuspensionStore()
      : pool(storage::open_store_blocking(dir.file("data.db"), 4)),
        sink(std::make_shared<audit::SqliteAuditSink>("bench-signing-key-0123456789abcdef", pool, true)) {
    storage::run_migrations_blocking(pool);
  }
};

class SinkAppender final : public audit::HotlAuditSink {
 public:
  explicit SinkAppender(std::shared_ptr<audit::SqliteAuditSink> s) : s_(std::move(s)) {}
  std::string describe() const override { return "SinkAppender"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    co_await s_->append_audit_entry(std::move(entry));
    co_return audit::AuditAppendResult::success();
  }

 private:
  std::shared_ptr<audit::SqliteAuditSink> s_;
};

const types::Json& call_args() {
  static types::Json args = types::parse_json(R"({"path":"notes/today.md","content":"Meeting with bob@example.com"})");
  return args;
}

void BM_SuspendThroughTheGate(benchmark::State& state) {
  SuspensionStore st;
  log::set_filter("off");
  asio::io_context io;
  auto policies = std::make_shared<hotl::SqliteHotlPolicyStore>(st.pool);
  auto enforcer = std::make_shared<hotl::SqliteHotlEnforcer>(st.pool, policies);
  auto escalations = std::make_shared<storage::SqliteHotlEscalationRepository>(st.pool);
  auto registry = hotl::DecisionRegistry::create(io.get_executor(), escalations);
  // Timers end at once, so io.run() returns after each check.
  registry->shutdown();
  auto gate = hotl::build_hotl_gate(true, enforcer, registry, {}, std::make_shared<storage::SqliteHotlRedactionRepo>(st.pool),
                                    false, std::make_shared<SinkAppender>(st.sink));
  for (auto _ : state) {
    auto d = run(io, gate->check_tool_call("tool_call.write_file", call_args(), 1.0));
    if (!std::holds_alternative<agent::GateSuspend>(d)) state.SkipWithError("no suspension");
  }
}
BENCHMARK(BM_SuspendThroughTheGate)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TwoInsertsAndOneAppend(benchmark::State& state) {
  SuspensionStore st;
  asio::io_context io;
  storage::SqliteHotlEscalationRepository escalations(st.pool);
  for (auto _ : state) {
    storage::HotlEscalation e;
    e.id = e.session_id = types::random_uuid_bytes();
    e.top_level_scope = "tool_call.write_file";
    e.created_at = types::Timestamp::now();
    storage::HotlPendingRecord p;
    p.id = types::random_uuid_bytes();
    p.escalation_id = e.id;
    p.scope = p.tool = e.top_level_scope;
    p.args_redacted = call_args();
    p.created_at = e.created_at;
    p.expires_at = *e.created_at.plus(std::chrono::hours(24));
    audit::AuditEntry entry;
    entry.actor = "system";
    entry.action = "hotl.escalation";
    entry.resource = "escalation:" + types::uuid_to_string(e.id);
    entry.details = types::Json{{"scope", e.top_level_scope}, {"redaction_policy_id", nullptr}};
    entry.ts = e.created_at;
    run(io, escalations.create_escalation(std::move(e), std::move(p)));
    run(io, st.sink->append_audit_entry(std::move(entry)));
  }
}
BENCHMARK(BM_TwoInsertsAndOneAppend)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
