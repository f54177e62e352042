/*
 * Tests SqliteAuditSink and the SqliteHotlAuditSink wrapper: how appends link and store rows, PII
 * redaction and its environment switch, refusal of entries that cannot be canonically encoded, and
 * how failed or cancelled appends leave the pooled connection usable. One test cross-checks the
 * stored chain with an independent Python script that recomputes each row's HMAC-SHA256 over the
 * previous hmac and the NUL-joined canonical fields. Each test builds its own AuditStore, whose
 * first argument sets how many connections it pools and whose second turns redaction on.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "audit/audit_reader.h"
#include "audit/sqlite_sink.h"
#include "audit/chain_fixture.h"
#include "types/utf8.h"

namespace kestrune::audit {
namespace {

using namespace testing;
using types::Json;

// Copies a fixed-size Hmac into a byte vector so it compares directly with a returned row's hash
// fields.
std::vector<uint8_t> bytes_of(const Hmac& h) { return {h.begin(), h.end()}; }

// Recomputes every stored row's hmac from its columns with Python's hmac
// module; prints "ok <rows>" or the id of the first row that differs.
constexpr const char* kPythonVerifier = R"PY(
import hashlib, hmac, json, sqlite3, sys
db, key = sys.argv[1], sys.argv[2].encode()
prev = bytes(32)
n = 0
for rid, ts, actor, action, resource, details, prev_hmac, mac in sqlite3.connect(db).execute(
        "SELECT id, ts, actor, action, resource, details, prev_hmac, hmac FROM audit_log ORDER BY id"):
    assert ts.endswith("+00:00"), ts
    base, _, frac = ts[:-6].partition(".")
    ts9 = base + "." + frac.ljust(9, "0") + "Z"
    canon = json.dumps(json.loads(details), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    msg = b"\0".join(s.encode() for s in [ts9, "ten_local_owner", actor, action, resource or "", canon])
    if prev_hmac != prev or hmac.new(key, prev + msg, hashlib.sha256).digest() != mac:
        print(rid); sys.exit(0)
    prev = mac
    n += 1
print("ok", n)
)PY";

std::string python_verify(const std::string& db, std::string_view key) {
  // The script, database path and key are each wrapped in single quotes for the shell, so none of
  // them may contain a single quote.
  auto r = command_output("python3 -c '" + std::string(kPythonVerifier) + "' '" + db + "' '" + std::string(key) + "'");
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  // Trailing newlines are stripped so the output compares exactly with "ok 3"; a nonzero exit
  // prefixes it with "python3 failed: ".
  return r.status == 0 ? r.out : "python3 failed: " + r.out;
}

TEST(AuditSink, AppendsLinkTheChainAndStoreTheExactColumns) {
  AuditStore s;
  // Keys given out of order with a non-ASCII value check that details are stored as given; the
  // foreign tenant checks that the sink overwrites it.
  AuditEntry first = entry("owner", "session.create", "sess_1", Json{{"b", 1}, {"a", "caf\u00e9"}}, at_second(1, 250000000));
  first.tenant_id = "someone_else";
  auto r1 = s.append(first);
  auto r2 = s.append(entry("agent", "tool.invoke", std::nullopt, nullptr, at_second(2)));
  auto r3 = s.append(entry("cli:owner", "loop.create", "loop:7",
                           Json{{"list", Json::array({true, 12.5, Json::object()})}, {"nested", Json{{"z", 1}, {"y", 2}}}},
                           at_second(3, 1)));

  // The first row links to 32 zero bytes, every later one to its predecessor.
  EXPECT_EQ(r1.prev_hmac, bytes_of(kGenesisHmac));
  // Each later row links to the hmac of the row appended just before it.
  EXPECT_EQ(r2.prev_hmac, r1.hmac);
  EXPECT_EQ(r3.prev_hmac, r2.hmac);
  EXPECT_LT(r1.id, r2.id);
  EXPECT_LT(r2.id, r3.id);
  // The returned row is what was authenticated: tenant forced, ts kept.
  EXPECT_EQ(r1.entry.tenant_id, "ten_local_owner");
  EXPECT_EQ(r1.entry.ts, at_second(1, 250000000));
  // Recomputing row 2's hmac from row 1's hmac and the returned entry reproduces the stored one,
  // so the returned entry is exactly what was authenticated.
  EXPECT_EQ(bytes_of(compute_record_hmac(kKey, hmac_of(r1.hmac), r2.entry)), r2.hmac);

  // Column forms: ts with "+00:00" and the fewest fraction digits, details
  // compact in their own order, JSON null as "null", an absent resource NULL.
  EXPECT_EQ(s.store().text("SELECT ts || '|' || details FROM audit_log WHERE id = " + std::to_string(r1.id)),
            "2026-03-01T09:15:01.250+00:00|{\"b\":1,\"a\":\"caf\u00e9\"}");
  // The fraction keeps whole groups of three digits: 250000000 ns is stored as ".250", a whole
  // second has no fraction, and 1 ns needs all nine digits. JSON null details are the text null,
  // and an absent resource is SQL NULL.
  EXPECT_EQ(s.store().text("SELECT ts || '|' || details || '|' || typeof(resource) FROM audit_log WHERE id = " +
                           std::to_string(r2.id)),
            "2026-03-01T09:15:02+00:00|null|null");
  EXPECT_EQ(s.store().text("SELECT ts FROM audit_log WHERE id = " + std::to_string(r3.id)),
            "2026-03-01T09:15:03.000000001+00:00");
  // Both hash columns hold 32-byte blobs on every row.
  EXPECT_EQ(s.store().count("SELECT count(*) FROM audit_log WHERE length(prev_hmac) = 32 AND length(hmac) = 32"), 3);

  EXPECT_EQ(s.verify(), (ChainVerification{true, 3u, std::nullopt}));
  // The skip comes after the C++ checks, so those still count when python3 cannot import its
  // modules.
  if (std::system("python3 -c 'import hmac, sqlite3' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  // The script sorts keys, pads the fraction to nine digits with a Z suffix and uses the fixed
  // tenant, so it matches the sink's signed form although stored details keep their own key order.
  EXPECT_EQ(python_verify(s.path(), kKey), "ok 3");
}

TEST(AuditSink, RedactionMasksWhatIsStoredAndTheChainStillVerifies) {
  // Four pooled connections with redaction on.
  AuditStore s(4, /*redact=*/true);
  Json details = {{"note", "mail alice@example.com from 10.1.2.3 please"},
                  {"headers", Json::array({"Authorization: Bearer abc.def-123", 7})},
                  {"count", 2}};
  auto row = s.append(entry("bob@example.org", "owner.note", "host 192.168.0.1", details, at_second(1)));

  // Emails and IP addresses in actor and resource are masked; the action is left as given.
  EXPECT_EQ(row.entry.actor, "[redacted-email]");
  EXPECT_EQ(row.entry.resource, "host [redacted-ip]");
  EXPECT_EQ(row.entry.action, "owner.note");
  // Masking reaches strings inside arrays, including bearer tokens, while numbers such as 7 and
  // the count stay.
  EXPECT_EQ(s.store().text("SELECT details FROM audit_log"),
            R"({"note":"mail [redacted-email] from [redacted-ip] please",)"
            R"("headers":["Authorization: Bearer [redacted-token]",7],"count":2})");
  EXPECT_EQ(s.store().text("SELECT actor FROM audit_log"), "[redacted-email]");
  // The chain verifies because the hmac is computed over the masked values that were stored.
  EXPECT_EQ(s.verify(), (ChainVerification{true, 1u, std::nullopt}));

  // Without the switch nothing is masked.
  AuditStore plain;
  EXPECT_EQ(plain.append(entry("bob@example.org", "owner.note", std::nullopt, details, at_second(1))).entry.actor,
            "bob@example.org");
}

TEST(AuditSink, RedactionSwitchIsOnUnlessTurnedOffInWords) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only off, false, no or 0, in any case and after trimming whitespace including a no-break space
  // and a tab, turn redaction off; unset, empty, blank, invalid UTF-8 and near misses such as "of
  // f" or "nope" keep it on.
  const Case cases[] = {
      {std::nullopt, true}, {"", true},     {"   ", true},  {"1", true},          {"yes", true},
      {"disabled", true},   {"\xff", true}, {" Off ", false}, {"FALSE", false},   {"no", false},
      {"0", false},         {"\u00a0off\t", false},          {"of f", true},     {"nope", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit_redact_pii_switch(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt), c.on)
        << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
  storage::testing::ScopedEnv off(std::string(kAuditRedactPiiEnv), " Off ");
  EXPECT_FALSE(audit_redact_pii_enabled());
  // Unsetting the variable inside the first scope returns the switch to its default of on.
  storage::testing::ScopedEnv unset(std::string(kAuditRedactPiiEnv), std::nullopt);
  EXPECT_TRUE(audit_redact_pii_enabled());
}

TEST(AuditSink, RefusedEntriesWriteNothing) {
  AuditStore s;
  s.append_numbered(1);
  Json deep = Json::array();
  // Starting from one array and wrapping it kAuditDetailsMaxDepth times gives one level more than
  // the limit, 257 for a limit of 256.
  for (size_t i = 0; i < kAuditDetailsMaxDepth; ++i) deep = Json::array({deep});
  struct Case {
    const char* name;
    AuditEntry entry;
    std::string text;
  };
  const Case cases[] = {
      {"NUL in actor", entry(std::string("own\0er", 6), "a.b", std::nullopt, nullptr, at_second(2)),
       "canonical encoding failed: actor contains a NUL character"},
      {"NUL in resource", entry("owner", "a.b", std::string("r\0", 2), nullptr, at_second(2)),
       "canonical encoding failed: resource contains a NUL character"},
      {"details too deep", entry("owner", "a.b", std::nullopt, deep, at_second(2)),
       "canonical encoding failed: details nest deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text([&] { s.append(c.entry); }), c.text) << c.name;
  }
  // None of the refused entries added a row; only the first stays.
  EXPECT_EQ(s.rows(), 1);
  // Details exactly at the limit are stored and read back.
  Json at_limit = Json::array();
  // With one wrap fewer, the array is exactly 256 levels deep and is accepted.
  for (size_t i = 1; i < kAuditDetailsMaxDepth; ++i) at_limit = Json::array({at_limit});
  s.append(entry("owner", "a.b", std::nullopt, at_limit, at_second(3)));
  EXPECT_EQ(s.verify(), (ChainVerification{true, 2u, std::nullopt}));
}

TEST(AuditSink, ACutHeadHmacFailsEveryAppendAndAFailedAppendLeavesTheConnectionClean) {
  // One connection: the append after a failure runs on the very connection
  // the failed one used, so a transaction left open would refuse BEGIN.
  AuditStore s(1);
  s.append_numbered(2);
  // The full hex of row 2's hmac is kept so the row can be restored afterwards.
  const std::string full = s.store().text("SELECT hex(hmac) FROM audit_log WHERE id = 2");
  sqlite3_cli(s.path(), "UPDATE audit_log SET hmac = substr(hmac, 1, 31) WHERE id = 2");

  // With a single connection the second attempt reuses the first one's connection, so an equal
  // failure shows no transaction was left open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure_text([&] { s.append(entry("owner", "x.y", std::nullopt, nullptr, at_second(9))); }),
              "invalid hmac length");
  }
  EXPECT_EQ(s.rows(), 2);
  // Verify and list wrap the same cause with the "audit backend: " prefix.
  EXPECT_EQ(failure_text([&] { s.verify(); }), "audit backend: invalid hmac length");
  EXPECT_EQ(failure_text([&] { s.list(std::nullopt, std::nullopt, 10); }), "audit backend: invalid hmac length");

  sqlite3_cli(s.path(), "UPDATE audit_log SET hmac = X'" + full + "' WHERE id = 2");
  auto row = s.append(entry("owner", "x.y", std::nullopt, nullptr, at_second(9)));
  // The failed attempts wrote nothing, so the next row is 3.
  EXPECT_EQ(row.id, 3);
  EXPECT_EQ(s.verify(), (ChainVerification{true, 3u, std::nullopt}));
}

// An append cancelled while it waits for another writer's lock either
// never began or runs to its end: the connection never goes back to the
// pool inside a transaction, and the chain stays whole.
TEST(AuditSink, ACancelledAppendLeavesTheConnectionClean) {
  auto& probe = storage::testing::WriteLockProbe::install();  // before the store opens
  AuditStore s(1);
  // A raw connection holds the write lock with BEGIN IMMEDIATE, so the sink's append has to wait
  // for it.
  storage::testing::RawConnection writer(s.path());
  writer.exec("BEGIN IMMEDIATE");
  probe.reset();

  asio::io_context io;
  asio::cancellation_signal cancel;
  auto appended = asio::co_spawn(io, s.sink()->append_audit_entry(entry("owner", "a.b", std::nullopt, nullptr, at_second(1))),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::thread runner([&io] { io.run(); });
  // Waiting for at least one refused lock attempt ensures the cancellation lands while the append
  // is blocked, not before it starts.
  ASSERT_TRUE(probe.wait_for_refused(1));
  // The signal is emitted on the io thread, then the lock is released, so the append may either
  // stop or finish.
  asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  writer.exec("COMMIT");
  runner.join();
  // Records whether the cancelled append reported success, which decides how many rows must exist.
  bool first_reported = false;
  try {
    appended.get();
    first_reported = true;
  } catch (const std::exception&) {
  }

  auto next = s.append(entry("owner", "c.d", std::nullopt, nullptr, at_second(2)));
  // The next id equals the row count, so ids run without gaps and the new row is last.
  EXPECT_EQ(next.id, s.rows());
  EXPECT_GE(s.rows(), first_reported ? 2 : 1);
  EXPECT_EQ(s.verify(), (ChainVerification{true, static_cast<uint64_t>(s.rows()), std::nullopt}));
}

TEST(AuditSink, HotlSinkReportsFailuresAsTextAndNeverShowsTheKey) {
  AuditStore s;
  auto hotl = std::make_shared<SqliteHotlAuditSink>(s.sink());
  // The wrapper turns a failure into an error string in its result instead of throwing.
  auto ok = run_async(hotl->append(entry("system", "hotl.escalation", "esc", Json::object(), at_second(1))));
  EXPECT_TRUE(ok.ok());
  auto refused = run_async(hotl->append(entry(std::string("a\0b", 3), "hotl.escalation", "esc", nullptr, at_second(2))));
  EXPECT_EQ(refused.error, "canonical encoding failed: actor contains a NUL character");
  EXPECT_EQ(s.rows(), 1);

  // The description shows the redaction flag and elides the other fields, so the key text never
  // appears.
  EXPECT_EQ(hotl->describe(), "SqliteHotlAuditSink { inner: SqliteAuditSink { redact_pii: false, .. } }");
  EXPECT_EQ(hotl->describe().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace kestrune::audit
