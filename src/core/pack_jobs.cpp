/*
 * Wires pack-defined anomaly and watch specs into scheduled jobs and executes them. At boot,
 * wire_pack_anomaly_jobs and wire_pack_watch_jobs each fill a PackJobScan and hand it to
 * scan_pack_jobs. That scan lists the enabled packs, reads each manifest's spec files, turns each
 * document into a job (anomaly specs are also registered) and upserts the jobs. At run time the
 * two executors read the payload keys written here ("spec_id" plus "source" or "kpi_query"), so
 * both sides must stay in step. Boot failures are logged and skipped; run-time failures become
 * ExecutionError.
 */
#include "core/pack_jobs.h"

#include <charconv>
#include <filesystem>
#include <functional>
#include <exception>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "async/runtime.h"
#include "core/pack_runtime.h"
#include "core/packs.h"
#include "log/log.h"
#include "scheduler/timing.h"
#include "storage/read_only_query.h"
#include "types/spec_anomaly.h"
#include "types/spec_watch.h"
#include "types/time.h"
#include "types/utf8.h"
#include "watch/source.h"

namespace kestrune::core {

namespace {

using scheduler::ExecutionError;
using scheduler::JobOutput;
using types::Json;

// The payload's string member, or nullptr.
const std::string* pack_payload_text(const Json& payload, const char* key) {
  // Non-object payloads, missing keys and non-string values all give nullptr. The returned pointer
  // aims into payload and is valid only while payload is.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

constexpr std::string_view kServeTarget = "kestrune_core";

// The job trigger of a pack document's schedule (cron or interval seconds).
scheduler::Trigger schedule_trigger(const std::variant<std::string, uint64_t>& schedule) {
  // A cron expression is validated here, so a bad one fails its whole document at boot with
  // "invalid cron '<expr>': ..." instead of failing later.
  if (const auto* expr = std::get_if<std::string>(&schedule)) {
    scheduler::Trigger trigger(scheduler::Trigger::Cron{*expr});
    try {
      scheduler::validate(trigger);
    } catch (const scheduler::TriggerError& e) {
      throw types::Error(fmt::format("invalid cron '{}': {}", *expr, e.display()));
    }
    return trigger;
  }
  uint64_t secs = std::get<uint64_t>(schedule);
  // Zero is the only rejected interval; the message reuses TriggerError's InvalidInterval text.
  if (secs == 0) {
    throw types::Error(fmt::format("invalid interval {}s: {}", secs,
                                   scheduler::TriggerError(scheduler::TriggerError::Kind::InvalidInterval).display()));
  }
  return scheduler::Trigger(scheduler::Trigger::Interval{secs});
}

template <typename Schedule>
std::variant<std::string, uint64_t> schedule_of(const Schedule& s) {
  // Works for any spec schedule type that has nested Cron and IntervalSecs alternatives. It
  // reduces the schedule to a plain variant so schedule_trigger can serve both kinds.
  if (const auto* cron = std::get_if<typename Schedule::Cron>(&s.value)) return cron->expr;
  return std::get<typename Schedule::IntervalSecs>(s.value).secs;
}

scheduler::ScheduledJob pack_job(const std::string& slug, std::string_view what, const std::string& spec_id,
                                 scheduler::Trigger trigger, Json payload, std::vector<std::string> sinks) {
  auto now = types::Timestamp::now();
  // The id "pack:<slug>:<what>:<spec_id>" depends only on the pack and spec, so a later boot's
  // upsert meets the same id. For example, slug "ops" with watch "disk" gives
  // "pack:ops:watch:disk". created_at and updated_at both take the current time.
  return scheduler::ScheduledJob{fmt::format("pack:{}:{}:{}", slug, what, spec_id),
                                 fmt::format("{} \xC2\xB7 {}", slug, spec_id),
                                 std::nullopt,
                                 std::move(trigger),
                                 std::move(payload),
                                 scheduler::default_retry_policy(),
                                 std::move(sinks),
                                 true,
                                 std::nullopt,
                                 std::nullopt,
                                 now,
                                 now};
}

std::string read_spec_file(const std::filesystem::path& path, std::string_view what) {
  try {
    // Only types::Error is wrapped; the read failure is kept as the cause of the new error.
    return read_utf8_file(path);
  } catch (const types::Error&) {
    throw types::Error(fmt::format("read {} spec {}", what, types::path_text(path)), std::current_exception());
  }
}

// A document read by `parse`; one that does not parse fails with "parse
// <what> spec <path>: " and the parser's own message (field, line,
// column), all in the one text the scan's warning shows.
template <typename Parse>
auto parse_pack_spec(std::string_view what, const std::filesystem::path& path, const std::string& text, Parse parse) {
  try {
    // The parser's message is copied into the new text rather than nested as a cause, so a single
    // display() shows it.
    return parse(text);
  } catch (const types::Error& e) {
    throw types::Error(fmt::format("parse {} spec {}: {}", what, types::path_text(path), e.display()));
  }
}

// What one kind of pack document turns into, for the shared scan below.
struct PackJobScan {
  // Both names are used only in log texts.
  std::string_view what;   // "anomaly" / "watch"
  std::string_view lists;  // "anomalies" / "watches"
  // The manifest's entries of this kind.
  const std::vector<types::PackFileRef>& (*entries)(const types::PackManifest&);
  // One document's text into its job (and any registration).
  std::function<scheduler::ScheduledJob(const std::string& slug, const std::filesystem::path& path,
                                        const std::string& text)>
      job_of;
};

async::Task<void> scan_pack_jobs(const storage::StorePool& pool, scheduler::JobRepository& jobs,
                                 const PackJobScan& scan) {
  std::vector<EnabledPack> packs;
  std::exception_ptr failure;
  try {
    packs = co_await list_enabled_packs(pool);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A failure to list packs ends the whole scan with one warning, and nothing is upserted.
  if (failure) {
    log::warn(kServeTarget, fmt::format("serve: pack {} boot-scan failed (non-fatal)", scan.what),
              {{"error", own_message(failure)}});
    co_return;
  }
  std::vector<scheduler::ScheduledJob> collected;
  for (const auto& pack : packs) {
    std::exception_ptr pack_failure;
    try {
      const std::filesystem::path dir(pack.pack_dir);
      auto manifest = co_await load_pack_manifest(current_dir_or_dot(), dir / std::string(kPackManifestFile));
      for (const auto& entry : scan.entries(manifest)) {
        const std::filesystem::path path = dir / entry.path;
        // The lambda captures path and what by value, so the blocking read owns its inputs.
        auto read = [path, what = scan.what] { return read_spec_file(path, what); };
        // The file read goes through run_blocking instead of running directly in the coroutine.
        std::string text = co_await async::run_blocking(read);
        // Jobs are collected before any upsert. If one document throws, the rest of that pack's
        // entries are skipped, but jobs already collected from that pack stay and are still
        // upserted.
        collected.push_back(scan.job_of(pack.slug, path, text));
      }
    } catch (const std::exception&) {
      pack_failure = std::current_exception();
    }
    // Any std::exception from the manifest, a read or job_of is logged with the pack's slug and
    // directory, and the scan moves on to the next pack.
    if (pack_failure) {
      log::warn(kServeTarget, fmt::format("failed to wire pack {}; skipping", scan.lists),
                {{"slug", pack.slug}, {"pack_dir", pack.pack_dir}, {"error", own_message(pack_failure)}});
    }
  }
  for (auto& job : collected) {
    // The id is copied first because job is moved into upsert while the log still needs it.
    std::string id = job.id;
    std::optional<std::string> upsert_failure;
    try {
      co_await jobs.upsert(std::move(job));
    } catch (const std::exception& e) {
      // An upsert failure is logged for that job only; the remaining jobs are still tried.
      upsert_failure = e.what();
    }
    if (upsert_failure) {
      log::warn(kServeTarget, fmt::format("serve: pack {} job upsert failed", scan.what),
                {{"job_id", id}, {"error", *upsert_failure}});
    }
  }
  // The count is collected.size(), so it includes jobs whose upsert failed.
  if (!collected.empty()) {
    log::info(kServeTarget,
              fmt::format("serve: wired {} pack {} job(s) from enabled packs", collected.size(), scan.what),
              {{"count", collected.size()}});
  }
}

}  // namespace

// This is a prefix test only: the first six bytes of the trimmed query must spell "SELECT" in any
// ASCII case. So "select 1" and "SELECTED" pass, and a trimmed "sel" fails on length.
bool passes_select_test(std::string_view query) {
  std::string_view t = types::trim_unicode_white_space(query);
  if (t.size() < 6) return false;
  constexpr std::string_view kSelect = "SELECT";
  for (size_t i = 0; i < 6; ++i) {
    char c = t[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kSelect[i]) return false;
  }
  return true;
}

// Fixed notation never uses an exponent, so 1e6 becomes "1000000" and 0.5 stays "0.5". The
// 400-byte buffer fits the longest finite double, which has about 309 integer digits.
std::string plain_number(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

http::ClientOptions pack_watch_http_options() {
  // Starts from the watch module's HTTP defaults and overrides only the connect timeout, the total
  // timeout and the redirect limit.
  http::ClientOptions o = watch::watch_http_client_options();
  o.connect_timeout = std::chrono::seconds(10);
  o.timeout = std::chrono::seconds(60);
  o.max_redirects = 5;
  return o;
}

// A null dedup or http argument is replaced by a new default, so every instance has both.
PackWatchExecutor::PackWatchExecutor(storage::StorePool pool, std::shared_ptr<watch::WatchDedup> dedup,
                                     std::shared_ptr<const http::Client> http)
    : dedup_(dedup ? std::move(dedup) : std::make_shared<watch::WatchDedup>()),
      pool_(std::move(pool)),
      http_(http ? std::move(http) : std::make_shared<const http::Client>(pack_watch_http_options())) {}

// The attempt number is ignored; every attempt does the same work.
boost::asio::awaitable<JobOutput> PackWatchExecutor::execute(const scheduler::ScheduledJob& job, uint32_t) {
  const Json& payload = job.payload;
  const std::string* spec_id_ptr = pack_payload_text(payload, "spec_id");
  if (!spec_id_ptr) throw ExecutionError("pack.watch payload missing 'spec_id'");
  const std::string spec_id = *spec_id_ptr;
  auto source_it = payload.find("source");
  if (source_it == payload.end()) throw ExecutionError("pack.watch payload missing 'source'");
  std::optional<types::WatchSourceSpec> spec;
  try {
    // Any exception from reading the source spec is swallowed and reported as malformed just
    // below.
    spec = types::watch_source_from_json(*source_it);
  } catch (const std::exception&) {
  }
  if (!spec) throw ExecutionError("pack.watch payload 'source' is malformed");

  std::unique_ptr<watch::WatchSource> source;
  // An SQL source must pass the SELECT prefix test before it is built; every other source kind
  // goes to the HTTP builder.
  if (const auto* sql = std::get_if<types::WatchSourceSpec::Sql>(&spec->value)) {
    if (!passes_select_test(sql->query)) {
      throw ExecutionError(fmt::format("pack.watch SQL query must be a SELECT statement (spec '{}')", spec_id));
    }
    try {
      source = watch::sql_source_from_spec(pool_, *spec);
    } catch (const types::Error& e) {
      throw ExecutionError(fmt::format("pack.watch '{}': invalid SQL source: {}", spec_id, e.display()));
    }
  } else {
    try {
      source = watch::http_source_from_spec(*spec, http_);
    } catch (const types::Error& e) {
      throw ExecutionError(fmt::format("pack.watch '{}': invalid HTTP source: {}", spec_id, e.display()));
    }
  }

  std::vector<Json> rows;
  std::optional<std::string> failure;
  try {
    // Only types::Error from poll is mapped to ExecutionError here.
    rows = co_await source->poll();
  } catch (const types::Error& e) {
    failure = e.display();
  }
  if (failure) throw ExecutionError(fmt::format("pack.watch '{}' poll failed: {}", spec_id, *failure));

  size_t fresh = 0;
  for (const auto& row : rows) {
    // Each row counts once per spec_id: it is marked on first sight, so the same row on a later
    // tick is not fresh. The seen set lives as long as dedup_.
    if (dedup_->is_seen(spec_id, row)) continue;
    dedup_->mark_seen(spec_id, row);
    ++fresh;
  }
  JobOutput out;
  // For example, 5 rows with 2 unseen give "pack.watch 'x' FIRED: 2 new match(es) of 5 row(s)".
  out.output = fresh > 0 ? fmt::format("pack.watch '{}' FIRED: {} new match(es) of {} row(s)", spec_id, fresh,
                                       rows.size())
                         : fmt::format("pack.watch '{}': {} row(s), none new", spec_id, rows.size());
  co_return out;
}

PackAnomalyExecutor::PackAnomalyExecutor(std::shared_ptr<anomaly::SharedAnomalyRegistry> registry,
                                         storage::StorePool pool)
    : registry_(std::move(registry)), pool_(std::move(pool)) {}

boost::asio::awaitable<JobOutput> PackAnomalyExecutor::execute(const scheduler::ScheduledJob& job, uint32_t) {
  const Json& payload = job.payload;
  const std::string* spec_id_ptr = pack_payload_text(payload, "spec_id");
  if (!spec_id_ptr) throw ExecutionError("pack.anomaly payload missing 'spec_id'");
  const std::string spec_id = *spec_id_ptr;
  const std::string* query = pack_payload_text(payload, "kpi_query");
  if (!query) throw ExecutionError("pack.anomaly payload missing 'kpi_query'");
  if (!passes_select_test(*query)) {
    throw ExecutionError(fmt::format("pack.anomaly kpi_query must be a SELECT statement (spec '{}')", spec_id));
  }

  storage::QueryRows result;
  std::optional<std::string> failure;
  try {
    // The query is trimmed before it is run.
    result = co_await storage::read_only_query(pool_, std::string(types::trim_unicode_white_space(*query)));
  } catch (const types::Error& e) {
    failure = e.display();
  }
  if (failure) throw ExecutionError(fmt::format("pack.anomaly kpi_query failed (spec '{}'): {}", spec_id, *failure));
  // An empty result is a normal output, not an error.
  if (result.rows.empty()) {
    co_return JobOutput{fmt::format("pack.anomaly '{}': no data this tick", spec_id), std::nullopt};
  }
  const auto& row = result.rows.front();
  std::optional<double> value;
  if (!row.empty()) {
    const storage::QueryCell& cell = row.front();
    // Only the first cell of the first row is read. NULL counts as 0.0, integers are widened, and
    // text or other types leave value empty.
    if (std::holds_alternative<std::monostate>(cell)) value = 0.0;
    if (const auto* i = std::get_if<int64_t>(&cell)) value = static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&cell)) value = *d;
  }
  if (!value) throw ExecutionError(fmt::format("pack.anomaly '{}': first column is not numeric", spec_id));

  std::optional<anomaly::Anomaly> fired;
  bool poisoned = false;
  try {
    // observe runs inside registry_->with. A poisoned registry becomes an ExecutionError after the
    // handler.
    fired = registry_->with(
        [&](anomaly::AnomalyRegistry& r) { return r.observe(spec_id, types::Timestamp::now(), *value); });
  } catch (const anomaly::AnomalyRegistryPoisoned&) {
    poisoned = true;
  }
  if (poisoned) throw ExecutionError("pack.anomaly registry mutex poisoned");
  JobOutput out;
  // Mean and score are shown to two decimals, and the value through plain_number, so 42 prints as
  // "value=42".
  out.output = fired ? fmt::format("pack.anomaly '{}' FIRED: {} (value={}, mean={:.2f}, score={:.2f})", spec_id,
                                   fired->description, plain_number(*value), fired->baseline_mean, fired->score)
                     : fmt::format("pack.anomaly '{}': value={}, nominal", spec_id, plain_number(*value));
  co_return out;
}

async::Task<void> wire_pack_anomaly_jobs(const storage::StorePool& pool, scheduler::JobRepository& jobs,
                                         anomaly::SharedAnomalyRegistry& registry) {
  // The lambda holds the registry by reference, so the registry must outlive the scan. The
  // manifest accessor returns a reference into the manifest.
  PackJobScan scan{"anomaly", "anomalies", [](const types::PackManifest& m) -> const auto& { return m.anomalies; },
                   [&registry](const std::string& slug, const std::filesystem::path& path, const std::string& text) {
                     types::AnomalySpec spec = parse_pack_spec("anomaly", path, text, types::parse_anomaly_spec_yaml);
                     auto trigger = schedule_trigger(schedule_of(spec.schedule));
                     std::vector<std::string> sinks;
                     // Only a Notify action adds a sink; any other action leaves sinks empty.
                     if (const auto* n = std::get_if<types::anomaly::ActionRef::Notify>(&spec.on_anomaly.value)) {
                       sinks.push_back(n->channel);
                     }
                     Json payload = Json::object();
                     payload["kind"] = "pack.anomaly";
                     payload["spec_id"] = spec.id;
                     payload["kpi_query"] = spec.kpi_query;
                     auto job = pack_job(slug, "anomaly", spec.id, std::move(trigger), std::move(payload),
                                         std::move(sinks));
                     // Registration happens only after the job is built, so a document that fails
                     // to parse or validate is never registered.
                     registry.with([&](anomaly::AnomalyRegistry& r) { r.register_anomaly_spec(spec); });
                     return job;
                   }};
  co_await scan_pack_jobs(pool, jobs, scan);
}

async::Task<void> wire_pack_watch_jobs(const storage::StorePool& pool, scheduler::JobRepository& jobs) {
  PackJobScan scan{"watch", "watches", [](const types::PackManifest& m) -> const auto& { return m.watches; },
                   [](const std::string& slug, const std::filesystem::path& path, const std::string& text) {
                     types::WatchSpec spec = parse_pack_spec("watch", path, text, types::parse_watch_spec_yaml);
                     // The source is serialised into the payload so PackWatchExecutor can rebuild
                     // it with watch_source_from_json on each run.
                     Json source = types::watch_source_to_json(spec.source);
                     auto trigger = schedule_trigger(schedule_of(spec.schedule));
                     std::vector<std::string> sinks;
                     // A notify action without a target adds no sink.
                     if (spec.on_match.action == "notify" && spec.on_match.target) sinks.push_back(*spec.on_match.target);
                     Json payload = Json::object();
                     payload["kind"] = "pack.watch";
                     payload["spec_id"] = spec.id;
                     payload["source"] = std::move(source);
                     return pack_job(slug, "watch", spec.id, std::move(trigger), std::move(payload), std::move(sinks));
                   }};
  co_await scan_pack_jobs(pool, jobs, scan);
}

}  // namespace kestrune::core
