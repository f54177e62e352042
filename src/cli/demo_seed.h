// `kestrune demo-seed`: one fixed, Chinese-language demo data set in the
// local store (sessions and messages, scheduled jobs, token usage, an
// incident with its report, personas and an expert team) and thirteen signed
// audit records through the real chain; `--reset` removes the data set and
// keeps the audit rows (the chain is append-only).
//
// Ids are fixed (prefixes "demo_sess_" and "demo_job_", name-based UUIDs in
// the OID namespace), so seeding and clearing agree without reading back.
// Seeding always clears first: the store holds the data set once, however
// often it runs. Statements run one after another, each on its own; a
// failure leaves the earlier steps' rows for the next run to clear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "audit/audit_error.h"
#include "audit/sqlite_sink.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "types/env.h"
#include "types/time.h"

namespace kestrune::cli {

struct DemoSeedSummary {
  uint64_t audit_records = 0;
  uint64_t sessions = 0;
  uint64_t messages = 0;
  uint64_t jobs = 0;
  uint64_t token_usage = 0;
  uint64_t incidents = 0;
  uint64_t personas = 0;
  uint64_t teams = 0;
  uint64_t baseline = 1000;
  uint64_t spike = 8200;
  bool operator==(const DemoSeedSummary&) const = default;
};

// Deletes the data set, children first; the audit log is never touched.
// Sessions, messages, jobs and runs go by their literal, case-sensitive id
// prefix, so a user's "demoXsess…" or "DEMO_SESS_…" stays. Each statement's
// failure carries its own context ("delete demo persona", ...).
async::Task<void> clear_demo_data(const storage::StorePool& pool);

// "INSERT INTO token_usage ..." with provider "minimax-system", model
// "MiniMax-Text-01" and request id "demo-seed"; context "insert demo
// token_usage row".
async::Task<void> insert_demo_token_usage(const storage::StorePool& pool, std::string ts, std::string owner,
                                          std::string session_id, int64_t prompt_tokens, int64_t completion_tokens,
                                          int64_t total_tokens);

// The thirteen demo records (actor "cli:demo-seed"), stamped `now` minus
// their offsets; record 1's resource is "user:" + `owner`.
std::vector<audit::AuditEntry> demo_audit_entries(const std::string& owner, types::Timestamp now);

// "audit append <action>: <the audit error's text>".
types::Error audit_append_error(const std::string& action, const audit::AuditError& error);

// Appends demo_audit_entries one by one through `sink`; the first failure
// stops (earlier records stay) with audit_append_error. Returns 13.
async::Task<uint64_t> seed_demo_audit_chain(const audit::SqliteAuditSink& sink, const std::string& owner,
                                            types::Timestamp now);

// Clears, then writes every part of the data set and the audit trail; each
// step's failure is wrapped in its context ("seed sessions", ...).
async::Task<DemoSeedSummary> seed_demo_data(const storage::StorePool& pool,
                                            std::shared_ptr<const audit::SqliteAuditSink> sink, std::string owner,
                                            types::Timestamp now);

// The summary text printed after seeding, ending with a line feed.
std::string print_demo_seed_summary(const DemoSeedSummary& summary);

// The command: open and migrate the store; with `reset` clear and print one
// line (no key needed); otherwise resolve the key, seed ("seed demo data")
// and print the summary.
async::Task<void> run_demo_seed(settings::Settings settings, bool reset,
                                const types::EnvLookup& env = types::process_env());

}  // namespace kestrune::cli
