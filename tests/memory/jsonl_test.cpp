/*
 * Tests JSONL export and import of memory records. export_memories_jsonl is checked against fixed
 * lines and against an external Python oracle for 1,000 seeded random records. parse_import_line
 * is checked on good and bad lines with exact reasons, and add_import_source_tag on tag lists.
 * import_memories_jsonl is driven against ScriptedStore, which records inserts and fails chosen
 * contents, to pin line numbering, limits, expiry and the abort rule. A final test round-trips an
 * export through two real stores from StoreFixture.
 */
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory/jsonl.h"
#include "memory_fixture.h"
#include "storage/support.h"
#include "types/lines.h"

namespace kestrune::memory {
namespace {

using testing::failure_of;
using testing::run;
using testing::StoreFixture;

// Dereferences the optional from from_unix, so callers must pass in-range seconds and nanos.
types::Timestamp at(int64_t seconds, uint32_t nanos = 0) { return *types::Timestamp::from_unix(seconds, nanos); }

constexpr int64_t k20250301T102030 = 1740824430;

// Fills only what export reads, plus a dummy embedding. The id is left default.
MemoryRecord record(MemoryKind kind, std::string content, std::vector<std::string> tags,
                    std::optional<types::Timestamp> ttl, types::Timestamp created) {
  MemoryRecord r;
  r.kind = kind;
  r.content = std::move(content);
  r.tags = std::move(tags);
  r.ttl_at = ttl;
  r.created_at = created;
  r.content_embedding = {1.0F, 2.0F};  // never exported
  return r;
}

// An empty list gives an empty string, not a lone line feed. Keys come in the fixed order kind,
// content, tags, ttl_at, created_at, with no spaces. An absent ttl_at is written as null.
TEST(ExportJsonl, WritesTheFiveKeysCompactlyWithAFinalLineFeed) {
  EXPECT_EQ(export_memories_jsonl({}), "");
  auto hi = record(MemoryKind::Facts, "Hi \"there\"", {"a", "b"}, std::nullopt, at(k20250301T102030));
  EXPECT_EQ(export_memories_jsonl({hi}),
            "{\"kind\":\"facts\",\"content\":\"Hi \\\"there\\\"\",\"tags\":[\"a\",\"b\"],\"ttl_at\":null,"
            "\"created_at\":\"2025-03-01T10:20:30Z\"}\n");
  auto second = record(MemoryKind::Episodes, "a/b\x7F\x01\t", {}, at(k20250301T102030, 250000000),
                       at(k20250301T102030, 1000));
  // Skipping the first record's line leaves only the second record's line to compare.
  EXPECT_EQ(export_memories_jsonl({hi, second}).substr(export_memories_jsonl({hi}).size()),
            "{\"kind\":\"episodes\",\"content\":\"a/b\x7F\\u0001\\t\",\"tags\":[],"
            "\"ttl_at\":\"2025-03-01T10:20:30.250Z\",\"created_at\":\"2025-03-01T10:20:30.000001Z\"}\n");
}

// Python's json.dumps(obj, ensure_ascii=False, separators=(",", ":")) is the
// oracle for the escaping of 1,000 generated records.
TEST(ExportJsonl, MatchesPythonsCompactJsonForGeneratedRecords) {
  // A fixed seed makes the generated records identical on every run.
  std::mt19937_64 rng(20250301);
  const std::vector<std::string> pieces = {"\"", "\\", "/", "\x7F", "é", "漢字", "🙂", " ", "a", "Z", "\xE2\x80\xA8"};
  std::vector<MemoryRecord> records;
  std::string fields;  // one line per record: kind, hex content, hex tags, ttl, created
  // Hex keeps contents with spaces or control bytes intact in a whitespace-separated field file.
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  for (int i = 0; i < 1000; ++i) {
    std::string content;
    for (int k = 0; k < 12; ++k) {
      if (rng() % 3 == 0) {
        content += static_cast<char>(rng() % 0x20);  // every control character turns up
      } else {
        content += pieces[rng() % pieces.size()];
      }
    }
    std::vector<std::string> tags;
    for (uint64_t t = 0; t < rng() % 3; ++t) tags.push_back(pieces[rng() % pieces.size()] + std::string(1, char(rng() % 0x20)));
    std::optional<types::Timestamp> ttl;
    // Covers no fraction, each of the 3-, 6- and 9-digit widths, and the largest nanosecond value.
    const uint32_t nanos_choices[] = {0, 250000000, 123000, 7, 999999999};
    // ttl_at is present for about half the records.
    if (rng() % 2) ttl = at(1700000000 + static_cast<int64_t>(rng() % 100000000), nanos_choices[rng() % 5]);
    auto created = at(1600000000 + static_cast<int64_t>(rng() % 100000000), nanos_choices[rng() % 5]);
    // Casting 0 to 2 assumes the three kinds are numbered consecutively from zero.
    auto kind = static_cast<MemoryKind>(rng() % 3);
    records.push_back(record(kind, content, tags, ttl, created));
    std::string tag_hex;
    for (const auto& t : tags) tag_hex += (tag_hex.empty() ? "" : ",") + hex(t);
    // An empty tag list or an absent ttl becomes "-" so that split() still yields five fields.
    // Timestamps travel as seconds plus nine nanosecond digits.
    fields += fmt::format("{} {} {} {} {}\n", memory_kind_text(kind), hex(content), tag_hex.empty() ? "-" : tag_hex,
                          ttl ? fmt::format("{}.{:09}", ttl->unix_seconds(), ttl->subsec_nanos()) : "-",
                          fmt::format("{}.{:09}", created.unix_seconds(), created.subsec_nanos()));
  }
  storage::testing::TempDir dir;
  std::ofstream(dir.file("fields.txt")) << fields;
  // stamp() rebuilds the shortest 3/6/9-digit fraction rule in Python. The output is written as
  // raw UTF-8 bytes because ensure_ascii=False leaves non-ASCII text unescaped.
  std::ofstream(dir.file("oracle.py")) << R"(import json, sys, time
def stamp(text):
    secs, nanos = text.split(".")
    out = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(int(secs)))
    n = int(nanos)
    if n:
        digits = "%09d" % n
        for width in (3, 6, 9):
            if digits[width:].strip("0") == "":
                out += "." + digits[:width]
                break
    return out + "Z"
out = []
for line in open(sys.argv[1], encoding="ascii"):
    kind, content, tags, ttl, created = line.split()
    obj = {"kind": kind, "content": bytes.fromhex(content).decode("utf-8"),
           "tags": [] if tags == "-" else [bytes.fromhex(t).decode("utf-8") for t in tags.split(",")],
           "ttl_at": None if ttl == "-" else stamp(ttl), "created_at": stamp(created)}
    out.append(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
sys.stdout.buffer.write("".join(out).encode("utf-8"))
)";
  std::string expected;
  // Runs python3 from PATH. A nonzero pclose status, for example from a Python exception, fails
  // the test.
  FILE* p = ::popen(("python3 " + dir.file("oracle.py") + " " + dir.file("fields.txt")).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  std::string actual = export_memories_jsonl(records);
  // Exactly 1000 lines proves that no raw line feed escaped into a record.
  ASSERT_EQ(types::split_lf_lines(actual).size(), 1000U);
  auto want = types::split_lf_lines(expected);
  auto got = types::split_lf_lines(actual);
  ASSERT_EQ(want.size(), got.size());
  // The per-line loop names the first differing record. The whole-string check then also covers
  // the final line feeds.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "record " << i;
  EXPECT_EQ(actual, expected);
}

// Objects need kind and content; tags and ttl_at are optional, unknown keys such as id are
// ignored, and surrounding whitespace is allowed. kind may also be a single-key object. Arrays
// hold 2 to 4 elements in the order kind, content, tags, ttl_at. An offset like +02:00 is
// converted, so 02:00 there equals 00:00 UTC. Blank lines, including the multi-byte one shown,
// give neither record nor reason. Parse errors carry 1-based line and column. Blank content and
// content over 16384 bytes are rejected with their own reasons.
TEST(ImportLine, ReadsBothFormsAndGivesFullReasons) {
  const std::string big(16384, 'x');
  struct Case {
    std::string line;
    std::optional<ImportRecord> record;
    std::string reason;  // "" for a record or a blank line
  } cases[] = {
      {R"({"kind":"facts","content":"x"})", ImportRecord{MemoryKind::Facts, "x", {}, std::nullopt}, ""},
      {R"( {"content":"x","tags":["t"],"id":"9","created_at":"2025-01-01T00:00:00Z","kind":"episodes"} )",
       ImportRecord{MemoryKind::Episodes, "x", {"t"}, std::nullopt}, ""},
      {R"({"kind":{"preferences":null},"content":"x","ttl_at":null})",
       ImportRecord{MemoryKind::Preferences, "x", {}, std::nullopt}, ""},
      {R"(["episodes","walked"])", ImportRecord{MemoryKind::Episodes, "walked", {}, std::nullopt}, ""},
      {R"(["facts","x",["a"],"2030-01-01T02:00:00+02:00"])",
       ImportRecord{MemoryKind::Facts, "x", {"a"}, at(1893456000)}, ""},
      {R"({"kind":"facts","content":"x","ttl_at":"2030-01-01T00:00:00.5Z"})",
       ImportRecord{MemoryKind::Facts, "x", {}, at(1893456000, 500000000)}, ""},
      {"{\"kind\":\"facts\",\"content\":\"" + big + "\"}", ImportRecord{MemoryKind::Facts, big, {}, std::nullopt}, ""},
      {"", std::nullopt, ""},
      {" \t ", std::nullopt, ""},
      {"\xC2\xA0\xE3\x80\x80", std::nullopt, ""},
      {R"(["episodes"])", std::nullopt,
       "invalid JSON: invalid length 1, expected struct ImportRecord with 4 elements at line 1 column 12"},
      {"[]", std::nullopt, "invalid JSON: invalid length 0, expected struct ImportRecord with 4 elements at line 1 column 2"},
      {R"(["facts","x",[],null,1])", std::nullopt,
       "invalid JSON: invalid length 5, expected fewer elements in array at line 1 column 23"},
      {R"({"kind":"Facts","content":"x"})", std::nullopt,
       "invalid JSON: unknown variant `Facts`, expected one of `facts`, `episodes`, `preferences` at line 1 column 15"},
      {R"({"kind":"facts","content":"x","kind":"facts"})", std::nullopt,
       "invalid JSON: duplicate field `kind` at line 1 column 37"},
      {R"({"content":"x"})", std::nullopt, "invalid JSON: missing field `kind` at line 1 column 15"},
      {R"({"kind":"facts"})", std::nullopt, "invalid JSON: missing field `content` at line 1 column 16"},
      {R"({"kind":"facts","content":"x","tags":null})", std::nullopt,
       "invalid JSON: invalid type: null, expected a sequence at line 1 column 41"},
      {R"({"kind":"facts","content":"x","tags":["a",1]})", std::nullopt,
       "invalid JSON: invalid type: integer `1`, expected a string at line 1 column 43"},
      {R"({"kind":"facts","content":7})", std::nullopt,
       "invalid JSON: invalid type: integer `7`, expected a string at line 1 column 27"},
      {R"({"kind":null,"content":"x"})", std::nullopt,
       "invalid JSON: invalid type: null, expected variant identifier at line 1 column 12"},
      {"5", std::nullopt, "invalid JSON: invalid type: integer `5`, expected struct ImportRecord at line 1 column 1"},
      {R"({"kind":"facts","content":"x"} x)", std::nullopt, "invalid JSON: trailing characters at line 1 column 32"},
      {R"({"kind":"facts","content":"x")", std::nullopt, "invalid JSON: EOF while parsing an object at line 1 column 29"},
      {R"({"kind":"facts","content":"x","ttl_at":"2025-13-01T00:00:00Z"})", std::nullopt,
       "invalid JSON: input is out of range at line 1 column 61"},
      {R"({"kind":"facts","content":"x","ttl_at":"2025-01-01"})", std::nullopt,
       "invalid JSON: premature end of input at line 1 column 51"},
      {R"({"kind":"facts","content":"x","ttl_at":"2025-01-01T00:00:00Zjunk"})", std::nullopt,
       "invalid JSON: trailing input at line 1 column 65"},
      {R"({"kind":"facts","content":"x","ttl_at":"soon"})", std::nullopt,
       "invalid JSON: input contains invalid characters at line 1 column 45"},
      {R"({"kind":"facts","content":"x","ttl_at":5})", std::nullopt,
       "invalid JSON: invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 40"},
      {R"({"kind":"facts","content":"   "})", std::nullopt, "content must not be blank"},
      {"{\"kind\":\"facts\",\"content\":\"\xE3\x80\x80\"}", std::nullopt, "content must not be blank"},
      {"{\"kind\":\"facts\",\"content\":\"" + big + "x\"}", std::nullopt,
       "content is 16385 bytes; the maximum is 16384 bytes (16 KiB)"},
  };
  for (const auto& c : cases) {
    ImportLine got = parse_import_line(c.line);
    EXPECT_EQ(got.record, c.record) << c.line.substr(0, 80);
    EXPECT_EQ(got.reason.value_or(""), c.reason) << c.line.substr(0, 80);
  }
}

// source:imported is appended unless a tag begins with exactly "source:", even when nothing
// follows. The match is case-sensitive, and order and duplicates are kept.
TEST(ImportSourceTag, IsAddedUnlessATagAlreadyNamesASource) {
  using Tags = std::vector<std::string>;
  struct Case {
    Tags in, out;
  } cases[] = {
      {{}, {"source:imported"}},
      {{"x", "source:crm"}, {"x", "source:crm"}},
      {{"source:"}, {"source:"}},
      {{"Source:x"}, {"Source:x", "source:imported"}},
      {{"sourc", "a", "a"}, {"sourc", "a", "a", "source:imported"}},
  };
  for (const auto& c : cases) EXPECT_EQ(add_import_source_tag(c.in), c.out);
}

// Records every insert; fails those whose content begins with "fail".
class ScriptedStore final : public MemoryStore {
 public:
  // The unused members throw, so any store call other than insert_memory fails the test.
  async::Task<std::vector<MemoryRecord>> list_memories(std::optional<MemoryKind>, std::vector<std::string>, uint64_t,
                                                       uint64_t) const override {
    throw MemoryError::database("unused");
  }
  async::Task<MemoryRecord> get_memory(MemoryId) const override { throw MemoryError::database("unused"); }
  // Content starting with "fail" throws an embedding error. Otherwise the NewMemory is recorded
  // and a record carrying only the content is returned.
  async::Task<MemoryRecord> insert_memory(NewMemory m) const override {
    if (m.content.starts_with("fail")) throw MemoryError::embedding("Ollama HTTP request failed");
    inserted.push_back(m);
    MemoryRecord r;
    r.content = m.content;
    co_return r;
  }
  async::Task<MemoryRecord> update_memory(MemoryId, MemoryPatch) const override {
    throw MemoryError::database("unused");
  }
  async::Task<void> delete_memory(MemoryId) const override { throw MemoryError::database("unused"); }
  async::Task<std::vector<RecallHit>> recall_memories(RecallQuery) const override {
    throw MemoryError::database("unused");
  }
  async::Task<std::vector<RecallHit>> similar_memories(MemoryId, uint64_t) const override {
    throw MemoryError::database("unused");
  }
  async::Task<uint64_t> purge_expired_memories() const override { throw MemoryError::database("unused"); }

  // Mutable because the store interface is const. Tests read it and clear it between imports.
  mutable std::vector<NewMemory> inserted;
};

// Content is pasted in unescaped, so callers pass JSON-ready text such as cr\\r.
std::string fact_line(std::string_view content) { return fmt::format(R"({{"kind":"facts","content":"{}"}})", content); }

std::string report_of(const MemoryImportReport& r) { return import_report_json_text(r); }

TEST(ImportDriver, NumbersLinesCountsBlanksAndTreatsCrLfLikeLf) {
  auto store = std::make_shared<ScriptedStore>();
  auto report = run(import_memories_jsonl(store, "nope\r\n\r\n" + fact_line("ok") + "\r\n[1]\n" + fact_line("cr\\r") + "\rx\n"));
  EXPECT_EQ(report.imported, 1U);
  ASSERT_EQ(report.skipped.size(), 3U);
  EXPECT_EQ(report.skipped[0].line, 1U);
  EXPECT_EQ(report.skipped[0].reason.rfind("invalid JSON: ", 0), 0U);
  EXPECT_EQ(report.skipped[1].line, 4U);
  EXPECT_EQ(report.skipped[2].line, 5U);  // a lone carriage return stays in its line
  EXPECT_EQ(report.skipped[2].reason.rfind("invalid JSON: trailing characters", 0), 0U) << report.skipped[2].reason;
  ASSERT_EQ(store->inserted.size(), 1U);
  EXPECT_EQ(store->inserted[0].content, "ok");
  EXPECT_EQ(store->inserted[0].tags, std::vector<std::string>{"source:imported"});
  // With no abort the report's JSON has no aborted key at all.
  EXPECT_EQ(report_of(report).find("aborted"), std::string::npos);
}

TEST(ImportDriver, TakesTenThousandLinesAndRefusesOneMoreBeforeInserting) {
  std::string text;
  // Each fact line ends in LF, and that final LF does not start an extra line, so this is exactly
  // 10000 lines.
  for (int i = 0; i < 10000; ++i) text += fact_line("m") + "\n";
  auto store = std::make_shared<ScriptedStore>();
  EXPECT_EQ(run(import_memories_jsonl(store, text)).imported, 10000U);
  store->inserted.clear();
  // The extra LF adds an empty 10001st line. The whole call fails before any insert, as the empty
  // inserted list shows.
  EXPECT_EQ(failure_of(import_memories_jsonl(store, text + "\n")),
            "import has 10001 lines; the maximum per call is 10000 — split the document into smaller batches");
  EXPECT_TRUE(store->inserted.empty());
  EXPECT_EQ(run(import_memories_jsonl(store, "")).imported, 0U);
  // Empty input is 0 lines, and the report still writes an empty skipped array.
  EXPECT_EQ(report_of(run(import_memories_jsonl(store, ""))), R"({"imported":0,"skipped":[]})");
}

TEST(ImportDriver, ExpiryIsJudgedAgainstTheStartInstant) {
  auto store = std::make_shared<ScriptedStore>();
  const auto start = at(1706688000);  // 2024-01-31T08:00:00Z
  // ttl_at equal to start counts as expired, and one second later is kept. 09:59:59.25 at +02:00
  // is 07:59:59.250 UTC, before start. The reason prints UTC with milliseconds only when a
  // fraction exists.
  std::string text = R"({"kind":"facts","content":"equal","ttl_at":"2024-01-31T08:00:00Z"})" "\n"
                     R"({"kind":"facts","content":"later","ttl_at":"2024-01-31T08:00:01Z"})" "\n"
                     R"({"kind":"facts","content":"earlier","ttl_at":"2024-01-31T09:59:59.25+02:00"})" "\n";
  auto report = run(import_memories_jsonl(store, text, start));
  EXPECT_EQ(report_of(report),
            R"({"imported":1,"skipped":[{"line":1,"reason":"expired ttl_at: 2024-01-31 08:00:00 UTC is in the past"},)"
            R"({"line":3,"reason":"expired ttl_at: 2024-01-31 07:59:59.250 UTC is in the past"}]})");
  ASSERT_EQ(store->inserted.size(), 1U);
  // The kept record's ttl_at passes through unchanged.
  EXPECT_EQ(store->inserted[0].ttl_at, at(1706688001));
}

TEST(ImportDriver, StopsAfterTwentyStoreFailuresInARow) {
  auto lines = [](std::vector<std::string> contents) {
    std::string text;
    for (const auto& c : contents) text += (c == "{bad" ? c : fact_line(c)) + "\n";
    return text;
  };
  std::vector<std::string> all_fail(25, "fail");
  auto store = std::make_shared<ScriptedStore>();
  auto report = run(import_memories_jsonl(store, lines(all_fail)));
  ASSERT_EQ(report.skipped.size(), 20U);
  EXPECT_EQ(report.skipped[19].line, 20U);
  EXPECT_EQ(report.skipped[0].reason, "store rejected the memory: embedding error: Ollama HTTP request failed");
  EXPECT_EQ(report.aborted,
            "aborted at line 20: 20 consecutive store failures (embedder or store likely unavailable); remaining "
            "lines were not attempted");
  // The aborted text follows skipped in the report's JSON.
  EXPECT_NE(report_of(report).find(R"(,"aborted":"aborted at line 20: )"), std::string::npos);

  // A success resets the run; malformed and expired lines do not.
  std::vector<std::string> reset(19, "fail");
  reset.push_back("fine");
  reset.insert(reset.end(), 19, "fail");
  // Nineteen failures, one success, then nineteen more never reach twenty in a row, so all 38
  // failures are skipped without an abort.
  report = run(import_memories_jsonl(store, lines(reset)));
  EXPECT_FALSE(report.aborted);
  EXPECT_EQ(report.imported, 1U);
  EXPECT_EQ(report.skipped.size(), 38U);

  std::vector<std::string> interleaved(10, "fail");
  interleaved.push_back("{bad");
  interleaved.insert(interleaved.end(), 10, "fail");
  interleaved.push_back("after");
  report = run(import_memories_jsonl(store, lines(interleaved)));
  EXPECT_EQ(report.aborted.value_or("").rfind("aborted at line 21: ", 0), 0U);
  EXPECT_EQ(report.skipped.back().line, 21U);
  EXPECT_EQ(report.imported, 0U);
}

TEST(ImportDriver, AnExportImportedAgainMakesNewMemoriesWithTheSourceTag) {
  StoreFixture from;
  auto ttl = at(4102444800, 500000000);  // 2100-01-01
  // Duplicate tags, a quote, a newline and a half-second ttl exercise escaping and timestamp
  // fractions through a real store.
  from.insert(MemoryKind::Preferences, "tea, not \"coffee\"\n", {"drinks", "drinks"}, ttl);
  from.insert(MemoryKind::Facts, "already tagged", {"source:crm"});
  // UINT64_MAX as the limit with offset 0 lists every memory.
  auto originals = run(from.store->list_memories(std::nullopt, {}, UINT64_MAX, 0));
  std::string exported = export_memories_jsonl(originals);

  StoreFixture to;
  auto report = run(import_memories_jsonl(to.store, exported));
  EXPECT_EQ(report.imported, 2U);
  EXPECT_TRUE(report.skipped.empty());
  auto copies = run(to.store->list_memories(std::nullopt, {}, UINT64_MAX, 0));
  ASSERT_EQ(copies.size(), 2U);
  for (const auto& original : originals) {
    auto copy = std::find_if(copies.begin(), copies.end(), [&](auto& c) { return c.content == original.content; });
    ASSERT_NE(copy, copies.end());
    EXPECT_NE(copy->id, original.id);
    EXPECT_EQ(copy->kind, original.kind);
    EXPECT_EQ(copy->ttl_at, original.ttl_at);
    // Export omits embeddings, so equality here requires the target store to compute the same
    // embedding again from the content.
    EXPECT_EQ(copy->content_embedding, original.content_embedding);
    // The duplicated drinks tag is kept. The record already tagged source:crm gets no
    // source:imported.
    EXPECT_EQ(copy->tags, add_import_source_tag(original.tags));
  }
}

}  // namespace
}  // namespace kestrune::memory
