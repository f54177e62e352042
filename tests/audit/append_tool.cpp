// A second process appending to an audit chain, for the tests that share one
// store file between processes: append_tool <db> <key> <count>.
// It writes one byte to stdout when its store is open, then waits for one
// byte on stdin before it starts appending, so the test can line both
// writers up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "audit/sqlite_sink.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc != 4) {
    std::fprintf(stderr, "usage: append_tool <db> <key> <count>\n");
    return 2;
  }
  storage::PoolOptions options;
  options.max_connections = 1;
  auto pool = storage::open_store_blocking(argv[1], options);
  audit::SqliteAuditSink sink(argv[2], pool, false);
  if (::write(1, "r", 1) != 1) return 3;
  char go = 0;
  if (::read(0, &go, 1) != 1) return 3;
  const int count = std::atoi(argv[3]);
  try {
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
