// Fixtures of the audit chain tests: a migrated store with a sink over it,
// entries built in one line, and edits made with the sqlite3 command-line
// tool, as an intruder with file access would make them.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audit/audit_bridge.h"
#include "audit/audit_entry.h"
#include "audit/audit_error.h"
#include "audit/sqlite_sink.h"
#include "repositories/store_and_lock_probe.h"
#include "storage/support.h"

namespace kestrune::audit::testing {

using storage::testing::MigratedStore;
using storage::testing::run_async;
using storage::testing::TempDir;

inline constexpr std::string_view kKey = "audit-test-signing-key";
// Lock wait of writers racing on purpose: however slow the machine, a
// writer outwaits the others instead of failing with "database is locked".
inline constexpr std::chrono::milliseconds kPatientWriters = std::chrono::minutes(10);

// Seconds past 09:15:00 on 1 March 2026; 60 and more run into the next
// minutes (from_civil refuses a second of 60).
inline types::Timestamp at_second(int second, uint32_t nanos = 0) {
  return *types::Timestamp::from_civil(2026, 3, 1, 9, 15 + static_cast<unsigned>(second / 60),
                                       static_cast<unsigned>(second % 60), nanos);
}

inline AuditEntry entry(std::string actor, std::string action, std::optional<std::string> resource,
                        types::Json details, types::Timestamp ts) {
  AuditEntry e;
  e.actor = std::move(actor);
  e.action = std::move(action);
  e.resource = std::move(resource);
  e.details = std::move(details);
  e.ts = ts;
  return e;
}

// A store, a sink over it and the bridge over the sink.
class AuditStore {
 public:
  explicit AuditStore(uint32_t connections = 4, bool redact = false, std::string key = std::string(kKey),
                      std::chrono::milliseconds busy_timeout = storage::PoolOptions{}.busy_timeout)
      : store_(connections, busy_timeout),
        sink_(std::make_shared<SqliteAuditSink>(std::move(key), store_.pool(), redact)),
        bridge_(std::make_shared<SqliteAuditBridge>(sink_)) {}

  const MigratedStore& store() const { return store_; }
  std::string path() const { return store_.path(); }
  const std::shared_ptr<SqliteAuditSink>& sink() const { return sink_; }
  const std::shared_ptr<SqliteAuditBridge>& bridge() const { return bridge_; }

  AuditLogRow append(AuditEntry e) const { return sink_->append_audit_entry_blocking(std::move(e)); }
  // `n` rows "owner" / "act.N" / "res:N" / {"n": N} stamped at seconds 1..n.
  void append_numbered(int n) const {
    for (int i = 1; i <= n; ++i) {
      append(entry("owner", "act." + std::to_string(i), "res:" + std::to_string(i), types::Json{{"n", i}},
                   at_second(i)));
    }
  }
  ChainVerification verify() const { return run_async(bridge_->verify_audit_chain()); }
  std::vector<AuditEntryView> list(std::optional<types::Timestamp> since, std::optional<types::Timestamp> until,
                                   int64_t limit) const {
    return run_async(bridge_->list_audit_entries(since, until, limit));
  }
  int64_t rows() const { return store_.count("SELECT count(*) FROM audit_log"); }

 private:
  MigratedStore store_;
  std::shared_ptr<SqliteAuditSink> sink_;
  std::shared_ptr<SqliteAuditBridge> bridge_;
};

// The fixture chain: rows of all three frameworks, a "phi:" resource, an
// escalation, texts a spreadsheet would run as formulas, quotes and commas.
// Ids 1 to 10; the export window of the tests is seconds 2.25 to 9 (ids 2
// to 9).
inline void write_fixture_chain(const AuditStore& s) {
  using types::Json;
  s.append(entry("owner", "session.create", "sess_1", Json{{"title", "Q3"}}, at_second(1)));
  s.append(entry("agent", "tool.invoke", "tool:lookup",
                 Json{{"session_id", "sess_1"}, {"tool_name", "lookup"}, {"arguments", Json{{"q", "x, \"y\""}}}},
                 at_second(2, 250000000)));
  s.append(entry("system", "hotl.escalation", "esc:1",
                 Json{{"scope", "tool_call.run"}, {"reason", "=cmd|' /C calc'!A0"}}, at_second(3)));
  s.append(entry("=owner", "auth.login", "-r,1", Json::object(), at_second(4)));
  s.append(entry("owner", "memory.create", "mem:1", Json{{"b", 1}, {"a", "x y"}}, at_second(5)));
  s.append(entry("agent", "tool.invoke", "phi:patient/7", Json{{"k", Json::array({1, 2})}, {"a0", true}},
                 at_second(6, 1000)));
  s.append(entry("agent", "tool.invoke", "phi", nullptr, at_second(7)));
  s.append(entry("cli:owner", "loop.create", "loop:1", Json{{"n", 1.5}}, at_second(8)));
  s.append(entry("@owner", "audit.verify", std::nullopt, "plain", at_second(9)));
  s.append(entry("owner", "session.create", "sess_2", Json::object(), at_second(10)));
}

// Runs one statement batch with the sqlite3 command-line tool.
inline void sqlite3_cli(const std::string& path, const std::string& sql) {
  std::string command = "sqlite3 '" + path + "' \"" + sql + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What a shell command writes to standard output, and its exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
inline CommandResult command_output(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The display text of what `f` throws ("" when it returns).
template <typename F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace kestrune::audit::testing
