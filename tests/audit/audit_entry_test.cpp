/*
 * Tests how an audit entry is encoded and signed: the canonical JSON text of its details, the byte
 * message the HMAC covers, the stored column texts, and the HMAC itself. The HMAC is checked
 * against a pinned value, against Python's hmac module, and against the chain rule, where each MAC
 * takes the previous one as its link. Helpers build one fixed entry whose details are deliberately
 * unordered, plus a hand-written copy of its message bytes. Any change to field order, separators
 * or number formatting therefore shows up as a mismatch. The last test shows why a NUL is refused
 * in the joined text fields but allowed inside details.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <openssl/sha.h>

#include "audit/audit_entry.h"
#include "audit/audit_error.h"

using namespace kestrune;
using audit::AuditEntry;
using audit::AuditError;
using audit::Hmac;
using types::Json;
using types::Timestamp;

namespace {

// Members go in the order given, so a test controls the insertion order that canonical_json must
// undo and that the column text keeps.
Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// The optional from from_civil is dereferenced unchecked, so this is only called with a valid
// date; only the fraction varies between callers.
Timestamp at(uint32_t nanos) { return *Timestamp::from_civil(2026, 3, 1, 9, 15, 0, nanos); }

// The record whose HMAC the tests pin down. Details are built out of order.
AuditEntry fixed_entry() {
  AuditEntry e;
  e.actor = "cli:owner";
  e.action = "agent.run";
  e.resource = "sess_01";
  e.details = object_of({{"b", 1}, {"a", object_of({{"d", Json::array({3, 1})}, {"c", nullptr}})}, {"s", "t\t\u00e9"}});
  e.ts = at(250000000);
  return e;
}

// The bytes the HMAC must cover for fixed_entry(), written out by hand.
const std::string kFixedMessage = std::string("2026-03-01T09:15:00.250000000Z\0ten_local_owner\0cli:owner\0", 57) +
                                  std::string("agent.run\0sess_01\0", 18) +
                                  "{\"a\":{\"c\":null,\"d\":[3,1]},\"b\":1,\"s\":\"t\\t\u00e9\"}";

// Lowercase hex, high nibble first; for example the byte 0xF0 gives "f0". Comparing hex makes
// embedded NUL separators visible in failure output, and the text can be passed to Python's
// bytes.fromhex.
std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // p[i] >> 4 selects the high nibble and p[i] & 0xF the low one, each indexing the 16-character
    // table.
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}
std::string hex(std::string_view s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
std::string hex(const Hmac& h) { return hex(h.data(), h.size()); }

// A non-genesis link whose bytes count down from 0xF0 (0xF0, 0xEF, 0xEE, ...), so it differs from
// the genesis link in every byte.
Hmac prev_of_bytes() {
  Hmac h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xF0 - i);
  return h;
}

}  // namespace

// The canonical text sorts keys at every depth ("a" before "b", "c" before "d") but leaves the
// array [3,1] in its order; the tab is escaped while the "é" stays raw UTF-8.
TEST(CanonicalJson, SortsEveryDepthAndKeepsTheRest) {
  Json details = fixed_entry().details;
  EXPECT_EQ(audit::canonical_json(details), "{\"a\":{\"c\":null,\"d\":[3,1]},\"b\":1,\"s\":\"t\\t\u00e9\"}");
  // The stored column keeps the value's own order.
  EXPECT_EQ(audit::audit_details_column_text(details), "{\"b\":1,\"a\":{\"d\":[3,1],\"c\":null},\"s\":\"t\\t\u00e9\"}");
  EXPECT_EQ(audit::audit_details_column_text(Json()), "null");

  struct Case {
    const char* name;
    Json value;
    const char* text;
  } cases[] = {
      {"key order by bytes", object_of({{"aa", 1}, {"\u00e9", 2}, {"a", 3}, {"B", 4}, {"z", 5}}),
       "{\"B\":4,\"a\":3,\"aa\":1,\"z\":5,\"\u00e9\":2}"},
      {"objects inside arrays", Json::array({object_of({{"y", 1}, {"x", 2}}), Json::array()}),
       "[{\"x\":2,\"y\":1},[]]"},
      {"string escapes", "\t\x01/\u00e9\x0b\x1f\x7f\"\\\b\f\n\r",
       "\"\\t\\u0001/\u00e9\\u000b\\u001f\x7f\\\"\\\\\\b\\f\\n\\r\""},
      {"floats", Json::array({1e16, 1e15, 0.00001, 0.000001, -0.0, 0.0, 1.5e-7, 123.4, 1.7976931348623157e308}),
       "[1e+16,1000000000000000.0,0.00001,1e-6,-0.0,0.0,1.5e-7,123.4,1.7976931348623157e+308]"},
      {"integers", Json::array({1, 1.0, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
       "[1,1.0,-9223372036854775808,18446744073709551615]"},
      {"literals", Json::array({true, false, nullptr, Json::object()}), "[true,false,null,{}]"},
  };
  // The case name labels which rule failed.
  for (const auto& c : cases) EXPECT_EQ(audit::canonical_json(c.value), c.text) << c.name;
}

TEST(RecordHmac, MessageBytes) {
  EXPECT_EQ(hex(audit::record_hmac_message(fixed_entry())), hex(kFixedMessage));

  // Zero nanoseconds still give nine digits in the message; the column
  // leaves the fraction out.
  AuditEntry e = fixed_entry();
  // Zero nanoseconds still produce nine digits in the message, unlike the column text.
  e.ts = at(0);
  EXPECT_TRUE(audit::record_hmac_message(e).starts_with(std::string("2026-03-01T09:15:00.000000000Z\0", 31)));
  // The column text uses the shortest of 0, 3, 6 or 9 fraction digits that holds the value: 0
  // gives none, 250000000 gives .250, 123456000 gives .123456, and 1 gives .000000001.
  EXPECT_EQ(audit::audit_ts_column_text(e.ts), "2026-03-01T09:15:00+00:00");
  EXPECT_EQ(audit::audit_ts_column_text(at(250000000)), "2026-03-01T09:15:00.250+00:00");
  EXPECT_EQ(audit::audit_ts_column_text(at(123456000)), "2026-03-01T09:15:00.123456+00:00");
  EXPECT_EQ(audit::audit_ts_column_text(at(1)), "2026-03-01T09:15:00.000000001+00:00");
}

// The expected MAC was computed with Python's hmac module over the bytes
// of kFixedMessage behind 32 zero bytes, under the key "audit-signing-key".
TEST(RecordHmac, KnownValue) {
  // With the genesis link as previous, this one value pins the whole input: link bytes, message
  // bytes and key handling together.
  EXPECT_EQ(hex(audit::compute_record_hmac("audit-signing-key", audit::kGenesisHmac, fixed_entry())),
            "b2267bd810844a86c0be9eb8cc744a6bb2fbc008abcf86eeef88caebfb35fc99");
}

TEST(RecordHmac, MatchesAnIndependentHmac) {
  // The test skips, rather than fails, on machines without python3.
  if (std::system("python3 -c 'import hmac' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  const std::string key = "a key that is longer than sixty-four bytes, so HMAC hashes it before use";
  const Hmac prev = prev_of_bytes();
  std::string command =
      "python3 -c 'import hashlib, hmac, sys; "
      "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), hashlib.sha256).hexdigest())' " +
      hex(key) + " " + hex(prev) + hex(kFixedMessage);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[128] = {};
  // A SHA-256 hexdigest is 64 characters plus print's newline, well inside the 127 bytes read.
  size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  // A Python failure stops the test here instead of comparing against partial output.
  ASSERT_EQ(::pclose(pipe), 0);
  std::string expected(buf, n);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(hex(audit::compute_record_hmac(key, prev, fixed_entry())), expected);
}

TEST(RecordHmac, WhatTheMacCovers) {
  const std::string key = "k";
  const Hmac base = audit::compute_record_hmac(key, audit::kGenesisHmac, fixed_entry());

  // Member order of the details does not matter; an absent and an empty
  // resource give the same message.
  AuditEntry reordered = fixed_entry();
  // Every level is reordered, yet the MAC stays equal because it covers the sorted canonical text.
  reordered.details = object_of({{"s", "t\t\u00e9"}, {"a", object_of({{"c", nullptr}, {"d", Json::array({3, 1})}})}, {"b", 1}});
  EXPECT_EQ(audit::compute_record_hmac(key, audit::kGenesisHmac, reordered), base);
  AuditEntry absent = fixed_entry(), empty = fixed_entry();
  // reset() makes the resource absent, which must sign the same as the empty string below.
  absent.resource.reset();
  empty.resource = "";
  EXPECT_EQ(audit::compute_record_hmac(key, audit::kGenesisHmac, absent),
            audit::compute_record_hmac(key, audit::kGenesisHmac, empty));

  // Everything else does.
  auto changed = [&](auto&& edit) {
    AuditEntry e = fixed_entry();
    edit(e);
    return audit::compute_record_hmac(key, audit::kGenesisHmac, e);
  };
  EXPECT_NE(changed([](AuditEntry& e) { e.tenant_id = "other"; }), base);
  EXPECT_NE(changed([](AuditEntry& e) { e.actor = "owner"; }), base);
  EXPECT_NE(changed([](AuditEntry& e) { e.action = "agent.runs"; }), base);
  EXPECT_NE(changed([](AuditEntry& e) { e.resource = "sess_02"; }), base);
  EXPECT_NE(changed([](AuditEntry& e) { e.ts = at(250000001); }), base);
  // 1.0 canonicalises as "1.0", not "1", so a change of number type alone changes the MAC.
  EXPECT_NE(changed([](AuditEntry& e) { e.details["b"] = 1.0; }), base);
  EXPECT_NE(audit::compute_record_hmac("K", audit::kGenesisHmac, fixed_entry()), base);
  EXPECT_NE(audit::compute_record_hmac(key, prev_of_bytes(), fixed_entry()), base);
  // An empty key is accepted here; refusing it is the key resolver's job.
  EXPECT_NO_THROW(audit::compute_record_hmac("", audit::kGenesisHmac, fixed_entry()));
}

// HMAC replaces a key longer than SHA-256's 64-byte block with its digest, so the 100-byte key and
// its 32-byte SHA-256 must give the same MAC.
TEST(RecordHmac, LongKeyActsAsItsDigest) {
  const std::string key(100, 'k');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  EXPECT_EQ(audit::compute_record_hmac(key, audit::kGenesisHmac, fixed_entry()),
            audit::compute_record_hmac(std::string_view(reinterpret_cast<char*>(digest), sizeof digest),
                                       audit::kGenesisHmac, fixed_entry()));
}

// Each row's link is the previous row's MAC, starting from 32 zero bytes;
// altering an earlier row changes every later MAC.
TEST(RecordHmac, ChainRule) {
  const std::string key = "chain-key";
  std::vector<AuditEntry> entries(3, fixed_entry());
  entries[1].action = "loop.create";
  entries[2].resource.reset();
  auto chain = [&](const std::vector<AuditEntry>& es) {
    std::vector<Hmac> macs;
    Hmac prev = audit::kGenesisHmac;
    // The assignment inside push_back makes each MAC the link for the next entry.
    for (const auto& e : es) macs.push_back(prev = audit::compute_record_hmac(key, prev, e));
    return macs;
  };
  auto macs = chain(entries);
  EXPECT_EQ(audit::kGenesisHmac, Hmac{});
  EXPECT_EQ(macs[1], audit::compute_record_hmac(key, macs[0], entries[1]));
  EXPECT_EQ(macs[2], audit::compute_record_hmac(key, macs[1], entries[2]));
  // Only row 0 is edited, yet every MAC must change, because each later MAC takes the one before
  // it as its link.
  auto tampered = entries;
  tampered[0].details["b"] = 2;
  auto macs2 = chain(tampered);
  for (size_t i = 0; i < macs.size(); ++i) EXPECT_NE(macs[i], macs2[i]) << i;
}

// Fields are joined by 0x00 without escaping, so a 0x00 inside one field
// can impersonate a field boundary; the writer refuses such entries.
TEST(ValidateAuditEntry, RefusesNulInJoinedFields) {
  // Joined with NUL separators, both entries read "cli", NUL, "owner", NUL, "x". The ASSERT proves
  // the collision that validate_audit_entry guards against.
  AuditEntry a = fixed_entry(), b = fixed_entry();
  a.actor = std::string("cli\0owner", 9);
  a.action = "x";
  b.actor = "cli";
  b.action = std::string("owner\0x", 7);
  ASSERT_EQ(audit::compute_record_hmac("k", audit::kGenesisHmac, a), audit::compute_record_hmac("k", audit::kGenesisHmac, b));

  // The NUL is planted in each of the four joined fields in turn. Each one must raise a Canonical
  // error that names the field.
  for (const char* field : {"tenant_id", "actor", "action", "resource"}) {
    AuditEntry e = fixed_entry();
    std::string nul("a\0b", 3);
    if (std::string_view(field) == "tenant_id") e.tenant_id = nul;
    if (std::string_view(field) == "actor") e.actor = nul;
    if (std::string_view(field) == "action") e.action = nul;
    if (std::string_view(field) == "resource") e.resource = nul;
    try {
      audit::validate_audit_entry(e);
      ADD_FAILURE() << field << " with NUL accepted";
    } catch (const AuditError& err) {
      EXPECT_EQ(err.kind(), AuditError::Kind::Canonical);
      EXPECT_EQ(std::string(err.what()), "canonical encoding failed: " + std::string(field) + " contains a NUL character");
    }
  }
  // NUL inside details is escaped by the canonical form and stays allowed.
  AuditEntry ok = fixed_entry();
  ok.details["nul"] = std::string("a\0b", 3);
  EXPECT_NO_THROW(audit::validate_audit_entry(ok));
  EXPECT_NE(audit::canonical_json(ok.details).find("a\\u0000b"), std::string::npos);
}
