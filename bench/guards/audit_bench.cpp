// Cost of the per-append work of the audit chain: the canonical form of a
// typical details object and the record HMAC.
#include <benchmark/benchmark.h>

#include "audit/audit_entry.h"

namespace {

kestrune::audit::AuditEntry sample_entry() {
  kestrune::audit::AuditEntry e;
  e.actor = "agent";
  e.action = "tool_call.run_command";
  e.resource = "sess_0123456789abcdef0123456789abcdef";
  e.details = kestrune::types::Json::object();
  e.details["session_id"] = "sess_0123456789abcdef0123456789abcdef";
  e.details["command"] = "cargo test --workspace";
  e.details["exit_code"] = 0;
  e.details["duration_ms"] = 1234.5;
  e.details["args"] = kestrune::types::Json::array({"--workspace", "--all-features"});
  e.ts = kestrune::types::Timestamp::now();
  return e;
}

void BM_CanonicalJson(benchmark::State& state) {
  auto e = sample_entry();
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::audit::canonical_json(e.details));
}
BENCHMARK(BM_CanonicalJson);

void BM_ComputeRecordHmac(benchmark::State& state) {
  auto e = sample_entry();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrune::audit::compute_record_hmac("signing-key", kestrune::audit::kGenesisHmac, e));
  }
}
BENCHMARK(BM_ComputeRecordHmac);

}  // namespace
