// A second process appending to an audit chain, for the tests and
// benchmarks that share one store file between processes:
//   append_tool <db> <key> <count> [--handshake]
// With --handshake it writes "r" to standard output once its store is open
// and waits for one byte on standard input before appending, so a test can
// line both writers up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audit/sqlite_sink.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  const bool handshake = argc == 5 && std::string(argv[4]) == "--handshake";
  if (argc != 4 && !handshake) {
    std::fprintf(stderr, "usage: append_tool <db> <key> <count> [--handshake]\n");
    return 2;
  }
  try {
    // Waits for the other writers' lock as long as it takes (see
    // kPatientWriters in chain_fixture.h).
    storage::PoolOptions options;
    options.max_connections = 1;
    options.busy_timeout = std::chrono::minutes(10);
    audit::SqliteAuditSink sink(argv[2], storage::open_store_blocking(argv[1], options), false);
    if (handshake) {
      char go = 0;
      if (::write(1, "r", 1) != 1 || ::read(0, &go, 1) != 1) return 3;
    }
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      audit::AuditEntry e;
      e.actor = "cli:owner";
      e.action = "schedule.create";
      e.resource = "job:" + std::to_string(i);
      e.details = types::Json{{"i", i}};
      e.ts = types::Timestamp::now();
      sink.append_audit_entry_blocking(std::move(e));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "append failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
