// Redaction must stay linear in the length of its input, whatever the
// input. Each benchmark feeds texts of 1, 4, 10 and 16 MiB built to provoke
// re-scanning or long partial matches and reports the fitted complexity;
// the per-byte time should stay flat from the smallest to the largest size.
#include <benchmark/benchmark.h>

#include <string>

#include "types/redact.h"

namespace {

std::string tile(std::string_view unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

void run(benchmark::State& state, std::string_view unit) {
  const std::string text = tile(unit, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::types::redact_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

#define REDACT_BENCH(name, unit)                                                  \
  void name(benchmark::State& state) { run(state, unit); }                        \
  BENCHMARK(name)                                                                 \
      ->Arg(1 << 20)                                                              \
      ->Arg(4 << 20)                                                              \
      ->Arg(10 << 20)                                                             \
      ->Arg(16 << 20)                                                             \
      ->Complexity(benchmark::oN)                                                 \
      ->Unit(benchmark::kMillisecond)

// One long e-mail local part whose "@" never gets a domain.
REDACT_BENCH(BM_RedactEmailLocalPartRun, "abcdefghij.%+-");
// "a@" over and over: every "@" starts a domain that never ends in a TLD.
REDACT_BENCH(BM_RedactAtSigns, "a@");
// Dotted quads glued to letters: every candidate is found and then rejected
// at its word boundary.
REDACT_BENCH(BM_RedactRejectedIpv4, "1.22.333.4a");
// Endless digit-dot runs: each position starts a candidate.
REDACT_BENCH(BM_RedactDigitDots, "1.2.");
// "bearer" and blanks with no credential after them.
REDACT_BENCH(BM_RedactBearerBlanks, "bearer \t\u00a0 [");
// Vendor prefixes one character short of a match.
REDACT_BENCH(BM_RedactNearMissKeys, "AKIAABCDEFGHIJKLMNO sk-0123456789012345678 xoxb-012345678 ghp_0123456789 AIza ");
// Query parameters with names and no values, and long values.
REDACT_BENCH(BM_RedactQueryNames, "?token=&key=&api-key=x");
// A realistic log with a match of every kind on each line.
REDACT_BENCH(BM_RedactMixedLog,
             "GET /v1?token=abc&x=1 from 10.0.0.12 by bob@example.com Authorization: Bearer eyJhbGciOi.x-y_z "
             "key sk-abcdefghijklmnopqrstuvwx AKIAABCDEFGHIJKLMNOP\n");
// Nothing to redact at all.
REDACT_BENCH(BM_RedactPlainText, "the quick brown fox jumps over the lazy dog ");

}  // namespace
