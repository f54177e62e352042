/*
 * Tests compliance export: parsing framework and format names, which actions each framework takes
 * in, details summaries and CSV cell escaping. It then runs full exports of the fixture chain to
 * JSON, CSV and PDF. ExportTest owns an AuditStore and options with a fixed clock, so the output
 * is byte-stable and can be compared with golden files. Tamper tests edit the store file with the
 * sqlite3 tool, behind the sink's back. The PDF tests check layout numbers directly and, where
 * qpdf and poppler tools are installed, that the file parses and renders.
 */
#include "audit/compliance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit/bundle_pdf.h"
#include "audit/chain_fixture.h"
#include "test_paths.h"

namespace kestrune::audit {
namespace {

using namespace testing;
using types::Json;

// The fixed generation time; the PDF shows it cut to minutes, as 12:00Z.
const types::Timestamp kGeneratedAt = *types::Timestamp::from_civil(2026, 3, 1, 12, 0, 30, 123000000);

std::string golden_path(const std::string& name) {
  return kestrune::testing::source_dir() + "/tests/audit/golden/" + name;
}
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Compares with a golden file; KESTRUNE_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  // Only the variable's presence is tested, so any value rewrites the file, and the comparison is
  // skipped for that run.
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
    std::ofstream(golden_path(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(golden_path(name))) << name;
}

// The default window, seconds 2.25 to 9, holds ids 2 to 9 of the fixture chain.
AuditExportRequest request(std::string framework, std::string format, types::Timestamp from = at_second(2, 250000000),
                           types::Timestamp to = at_second(9)) {
  return AuditExportRequest{std::move(framework), std::move(format), from, to};
}

class ExportTest : public ::testing::Test {
 protected:
  AuditStore store;
  // The row limit starts at kExportRowLimit and the clock always returns kGeneratedAt. Tests may
  // change the limit before a run.
  ExportOptions options{kExportRowLimit, [] { return kGeneratedAt; }};

  std::string run(AuditExportRequest req) const {
    return run_async(export_compliance_bundle(*store.sink(), std::move(req), options));
  }
  std::string failure(AuditExportRequest req) const { return failure_text([&] { run(std::move(req)); }); }
  // Runs a JSON export of the default window and returns the exported ids in order.
  std::vector<int64_t> ids(const std::string& framework) const {
    std::vector<int64_t> out;
    auto doc = types::parse_json(run(request(framework, "json")));
    for (const auto& row : doc["rows"]) out.push_back(row["id"].get<int64_t>());
    return out;
  }
};

TEST(ComplianceText, FrameworkAndFormatNames) {
  struct Case {
    std::string text;
    std::optional<ComplianceFramework> framework;
  };
  // Matching ignores ASCII case but not punctuation: "soc2cc72" and "SOC2-CC7.2" parse, yet
  // "soc2-cc72" does not. Leading spaces, the empty string and non-ASCII suffixes are refused.
  const Case cases[] = {
      {"soc2", ComplianceFramework::Soc2Cc72},       {"SOC2", ComplianceFramework::Soc2Cc72},
      {"Soc2", ComplianceFramework::Soc2Cc72},       {"soc2cc72", ComplianceFramework::Soc2Cc72},
      {"SOC2-CC7.2", ComplianceFramework::Soc2Cc72}, {"soc2-cc72", std::nullopt},
      {"gdpr", ComplianceFramework::GdprArt30},      {"gdpr-art30", ComplianceFramework::GdprArt30},
      {"GDPRART30", ComplianceFramework::GdprArt30}, {"hipaa164312", ComplianceFramework::Hipaa164312},
      {"Hipaa-164.312", ComplianceFramework::Hipaa164312}, {" soc2", std::nullopt},
      {"", std::nullopt},                            {"soc2\xc3\x89", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_framework(c.text), c.framework) << c.text;
  EXPECT_EQ(parse_export_format("JSON"), ExportFormat::Json);
  EXPECT_EQ(parse_export_format("Csv"), ExportFormat::Csv);
  EXPECT_EQ(parse_export_format("pdf"), ExportFormat::Pdf);
  // A format name must match exactly apart from case, so a trailing space is refused.
  EXPECT_EQ(parse_export_format("pdf "), std::nullopt);
  EXPECT_EQ(parse_export_format(""), std::nullopt);
  // Only ASCII letters are lowered; the two bytes of "É" pass through unchanged.
  EXPECT_EQ(ascii_lower("\xc3\x89XML-A"), "\xc3\x89xml-a");
  EXPECT_EQ(framework_id(ComplianceFramework::Hipaa164312), "hipaa164312");
  EXPECT_EQ(framework_label(ComplianceFramework::Hipaa164312), "HIPAA \xc2\xa7" "164.312 (Technical Safeguards)");
}

TEST(ComplianceText, ActionSets) {
  using F = ComplianceFramework;
  struct Case {
    F framework;
    std::string action;
    std::optional<std::string> resource;
    bool in;
  };
  // Action names match case-sensitively, so "Auth.Login" is out. SOC2 takes both hotl.escalation
  // and hotl.escalate, and tool.invoke even without a resource. HIPAA takes tool.invoke only with
  // a resource beginning with lowercase "phi:" ("phi:" alone counts, "phi" and "PHI:x" do not),
  // plus policy.deny. GDPR takes memory.recall and session.delete but not tool.invoke on a "phi:"
  // resource.
  const Case cases[] = {
      {F::Soc2Cc72, "hotl.escalation", "esc", true},  {F::Soc2Cc72, "hotl.escalate", "esc", true},
      {F::Soc2Cc72, "tool.invoke", std::nullopt, true}, {F::Soc2Cc72, "session.delete", "s", false},
      {F::Soc2Cc72, "Auth.Login", "u", false},         {F::GdprArt30, "memory.recall", "m", true},
      {F::GdprArt30, "session.delete", "s", true},     {F::GdprArt30, "tool.invoke", "phi:x", false},
      {F::Hipaa164312, "tool.invoke", "phi:patient/7", true}, {F::Hipaa164312, "tool.invoke", "phi:", true},
      {F::Hipaa164312, "tool.invoke", "phi", false},   {F::Hipaa164312, "tool.invoke", std::nullopt, false},
      {F::Hipaa164312, "tool.invoke", "PHI:x", false}, {F::Hipaa164312, "policy.deny", std::nullopt, true},
      {F::Hipaa164312, "session.cancel", "s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework_includes(c.framework, c.action, c.resource), c.in)
        << framework_id(c.framework) << " " << c.action << " " << c.resource.value_or("(none)");
  }
}

TEST(ComplianceText, DetailsSummaries) {
  struct Case {
    Json details;
    std::string summary;
  };
  // Top-level members become key=value pairs sorted as whole strings, so "a0=2" precedes "a=1"
  // because '0' (0x30) sorts before '=' (0x3D). Nested values appear as JSON text in their own
  // order. A bare string or number prints as itself, and an empty object gives "".
  const Case cases[] = {
      {Json{{"b", 1}, {"a", "x y"}}, "a=x y; b=1"},
      {Json{{"a", 1}, {"a0", 2}}, "a0=2; a=1"},
      {Json{{"k", Json::array({1, "two", nullptr})}}, "k=[1,\"two\",null]"},
      {Json{{"o", Json{{"z", 1}, {"y", "q\"t"}}}}, "o={\"z\":1,\"y\":\"q\\\"t\"}"},
      {Json{{"f", 1.0}, {"g", false}, {"n", nullptr}}, "f=1.0; g=false; n=null"},
      {Json("plain"), "plain"},
      {Json(nullptr), "null"},
      {Json::object(), ""},
      {Json::array({1}), "[1]"},
      {Json(12.5), "12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_details(c.details), c.summary) << types::to_json_text(c.details);
}

TEST(ComplianceText, CsvCells) {
  struct Case {
    std::string text, cell;
  };
  // Cells starting with =, +, -, @, tab or CR get a leading apostrophe. Cells containing a comma,
  // quote, CR or LF are wrapped in quotes, with inner quotes doubled. "\rx" and "-r,1" get both
  // treatments. An = later in the cell, as in "a=b", is left alone.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"@owner", "'@owner"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"-r,1", "\"'-r,1\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_csv_cell(c.text), c.cell) << c.text;
}

TEST_F(ExportTest, JsonAndCsvBundlesMatchTheirGoldenFilesAndReadBack) {
  write_fixture_chain(store);
  // Mixed-case names check that the parsing above is what the export uses.
  const std::string json = run(request("Soc2", "JSON"));
  const std::string csv = run(request("soc2", "csv"));
  expect_golden("soc2_bundle.json", json);
  expect_golden("soc2_bundle.csv", csv);

  // The escalation row is in the SOC2 bundle; every tool.invoke too.
  EXPECT_EQ(ids("soc2"), (std::vector<int64_t>{2, 3, 4, 6, 7, 9}));
  EXPECT_EQ(ids("gdpr"), (std::vector<int64_t>{5}));
  EXPECT_EQ(ids("hipaa"), (std::vector<int64_t>{4, 6, 9}));

  // The read-back with Python's json and csv modules runs only where python3 has them.
  if (std::system("python3 -c 'import csv, json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  TempDir dir;
  std::ofstream(dir.file("b.json"), std::ios::binary) << json;
  std::ofstream(dir.file("b.csv"), std::ios::binary) << csv;
  // The proof counts all 8 rows of the window although only 6 SOC2 rows are exported.
  auto loaded = command_output(
      "python3 -c 'import json, sys; b = json.load(open(sys.argv[1])); "
      "print(b[\"header\"][\"chain_proof\"][\"count\"], [r[\"action\"] for r in b[\"rows\"]])' " + dir.file("b.json"));
  EXPECT_EQ(loaded.out, "8 ['tool.invoke', 'hotl.escalation', 'auth.login', 'tool.invoke', 'tool.invoke', "
                        "'audit.verify']\n");
  // The first line is a "# bundle-header: {...}" comment ending in CRLF, read before csv.reader
  // takes over. rows[2][5] shows that an "=" inside a summary is kept. rows[3] shows the
  // apostrophe prefixes surviving a CSV reader.
  auto cells = command_output(
      "python3 -c 'import csv, sys; f = open(sys.argv[1], newline=\"\"); h = f.readline(); "
      "rows = list(csv.reader(f)); print(h.startswith(\"# bundle-header: {\") and h.endswith(\"}\\r\\n\")); "
      "print(rows[0]); print(rows[1]); print(rows[2][5]); print(rows[3][2:5]); print(rows[6][2])' " +
      dir.file("b.csv"));
  EXPECT_EQ(cells.out,
            "True\n"
            "['id', 'ts', 'actor', 'action', 'resource', 'details_summary']\n"
            "['2', '2026-03-01T09:15:02.250+00:00', 'agent', 'tool.invoke', 'tool:lookup', "
            "'arguments={\"q\":\"x, \\\\\"y\\\\\"\"}; session_id=sess_1; tool_name=lookup']\n"
            "reason==cmd|' /C calc'!A0; scope=tool_call.run\n"
            "[\"'=owner\", 'auth.login', \"'-r,1\"]\n"
            "'@owner\n");
}

TEST_F(ExportTest, ChainProofCoversTheWindowWhateverTheFramework) {
  write_fixture_chain(store);
  // GDPR exports only row 5, yet its proof still spans ids 2 to 9.
  auto doc = types::parse_json(run(request("gdpr", "json")));
  const auto& proof = doc["header"]["chain_proof"];
  EXPECT_EQ(proof["first_id"], 2);
  EXPECT_EQ(proof["last_id"], 9);
  EXPECT_EQ(proof["count"], 8);
  // The window starts at row 2: its link is row 1's hmac, not the genesis.
  EXPECT_EQ(proof["start_prev_hmac_hex"], store.list(std::nullopt, std::nullopt, 1)[0].hmac);
  // The end MAC belongs to the last row of the window, the one stamped at second 9.
  EXPECT_EQ(proof["end_hmac_hex"], store.list(at_second(9), at_second(9), 1)[0].hmac);

  // Equal bounds export the rows stamped at that instant.
  doc = types::parse_json(run(request("soc2", "json", at_second(3), at_second(3))));
  EXPECT_EQ(doc["header"]["chain_proof"]["count"], 1);
  EXPECT_EQ(doc["rows"].size(), 1u);

  // The read stops at the row limit, lowest ids first.
  options.row_limit = 3;
  doc = types::parse_json(run(request("soc2", "json")));
  // With the limit at 3 only ids 2, 3 and 4 are read, so the proof covers those three rather than
  // the whole window.
  EXPECT_EQ(doc["header"]["chain_proof"]["count"], 3);
  EXPECT_EQ(doc["header"]["chain_proof"]["last_id"], 4);
  EXPECT_EQ(kExportRowLimit, 100000);
}

TEST_F(ExportTest, AnEmptyWindowHasTheZeroProof) {
  write_fixture_chain(store);
  // No fixture row is stamped between seconds 30 and 40. The framework id in the header is the
  // normalised "hipaa164312", whatever spelling was requested.
  const std::string json = run(request("hipaa-164.312", "json", at_second(30), at_second(40)));
  EXPECT_NE(json.find("\"rows\": []"), std::string::npos);
  auto doc = types::parse_json(json);
  // Empty proof: both ids 0, count 0, and both MAC fields 64 '0' characters, in the member order
  // shown.
  EXPECT_EQ(types::to_json_text(doc["header"]["chain_proof"]),
            "{\"first_id\":0,\"last_id\":0,\"count\":0,\"start_prev_hmac_hex\":\"" + std::string(64, '0') +
                "\",\"end_hmac_hex\":\"" + std::string(64, '0') + "\"}");
  EXPECT_EQ(doc["header"]["framework"], "hipaa164312");
  const std::string csv = run(request("gdpr", "csv", at_second(30), at_second(40)));
  // An empty CSV is just the header comment line and the column line, each ending in CRLF.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
  EXPECT_TRUE(csv.ends_with("id,ts,actor,action,resource,details_summary\r\n"));
}

TEST_F(ExportTest, ATamperedRowInsideTheWindowBreaksTheExportAtThatRow) {
  write_fixture_chain(store);
  // Row 3 now fails its MAC. GDPR does not export row 3, yet the export still fails, so the whole
  // window is verified whatever the framework or format.
  sqlite3_cli(store.path(), "UPDATE audit_log SET details = json_object('scope', 'x') WHERE id = 3");
  try {
    run(request("gdpr", "pdf"));
    ADD_FAILURE() << "exported a tampered window";
  } catch (const AuditExportError& e) {
    EXPECT_EQ(e.kind(), AuditExportError::Kind::ChainBroken);
    EXPECT_EQ(e.first_broken_id(), 3);
    EXPECT_EQ(e.first_broken_ts(), at_second(3));
  }
  // A row deleted inside the window breaks at the row after the gap.
  sqlite3_cli(store.path(), "DELETE FROM audit_log WHERE id = 6");
  // With row 6 gone, row 7's link no longer matches the row before it. The message gives row 7's
  // timestamp with no fraction.
  EXPECT_EQ(failure(request("soc2", "json", at_second(4), at_second(9))),
            "audit chain broken at row id 7 (2026-03-01T09:15:07Z)");
  // The link into the window is not checked: rows before it do not matter.
  EXPECT_NO_THROW(run(request("soc2", "json", at_second(7), at_second(9))));
}

TEST_F(ExportTest, RefusalsComeBeforeAnyRead) {
  // With the table gone, any read would fail as Backend.
  store.store().exec("DROP TABLE audit_log");
  struct Case {
    AuditExportRequest req;
    std::string text;
  };
  // Messages echo the input lowered ("SOC3" becomes soc3). The framework is checked before the
  // format, so "SOC3" with "XML" reports the framework. A reversed window is refused, while equal
  // bounds are allowed.
  const Case cases[] = {
      {request("soc2-cc72", "json"), "unknown framework: soc2-cc72"},
      {request("SOC3", "XML"), "unknown framework: soc3"},
      {request("", "json"), "unknown framework: "},
      {request("soc2", "XML"), "unknown format: xml"},
      {request("soc2", ""), "unknown format: "},
      {request("soc2", "json", at_second(3), at_second(2)), "from must be <= to"},
  };
  for (const auto& c : cases) {
    try {
      run(c.req);
      ADD_FAILURE() << c.text;
    } catch (const AuditExportError& e) {
      EXPECT_EQ(e.kind(), AuditExportError::Kind::InvalidArgument) << c.text;
      EXPECT_EQ(e.message(), c.text);
    }
  }
  EXPECT_TRUE(failure(request("soc2", "json")).starts_with("db: ")) << failure(request("soc2", "json"));
}

TEST_F(ExportTest, UnreadableRowsAreBackendFailures) {
  write_fixture_chain(store);
  // Unparseable details make the row unreadable. This is reported as Backend with the decode
  // message, not as ChainBroken.
  sqlite3_cli(store.path(), "UPDATE audit_log SET details = '{' WHERE id = 5");
  try {
    run(request("soc2", "csv"));
    ADD_FAILURE() << "exported an unreadable window";
  } catch (const AuditExportError& e) {
    EXPECT_EQ(e.kind(), AuditExportError::Kind::Backend);
    EXPECT_TRUE(e.message().starts_with("canonical encoding failed: details decode: ")) << e.message();
  }
}

// ---- PDF ----------------------------------------------------------------------

ComplianceBundle bundle_of(size_t rows) {
  // Builds a bundle without a store: ids 1 to n, a resource on odd ids only, and seconds taken as
  // i % 60 so at_second stays in range.
  ComplianceBundle b;
  b.header.framework = ComplianceFramework::Soc2Cc72;
  b.header.tenant_id = "ten_local_owner";
  b.header.window = ExportWindow{*types::Timestamp::from_civil(2026, 3, 1, 0, 0, 0),
                                 *types::Timestamp::from_civil(2026, 3, 1, 12, 0, 59, 999999999)};
  b.header.generated_at = kGeneratedAt;
  b.header.chain_proof = ChainProof{1, static_cast<int64_t>(rows), rows, std::string(64, 'a'), std::string(64, 'b')};
  for (size_t i = 1; i <= rows; ++i) {
    b.rows.push_back(BundleRow{static_cast<int64_t>(i), at_second(static_cast<int>(i % 60)), "agent", "tool.invoke",
                               i % 2 ? std::optional<std::string>("tool:lookup") : std::nullopt,
                               "q=row " + std::to_string(i)});
  }
  return b;
}

struct PdfTools {
  TempDir dir;
  // True only when both qpdf and pdftotext run; each write overwrites the same b.pdf.
  bool available = std::system("qpdf --version >/dev/null 2>&1 && pdftotext -v >/dev/null 2>&1") == 0;
  std::string write(const std::string& pdf) {
    std::string path = dir.file("b.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    return path;
  }
  CommandResult check(const std::string& pdf) { return command_output("qpdf --check " + write(pdf) + " 2>&1"); }
  std::string text(const std::string& pdf) {
    return command_output("pdftotext -layout " + write(pdf) + " - 2>/dev/null").out;
  }
};

TEST(BundlePdf, FortyNineRowsShowFortyEightAndTheContinuationLine) {
  PdfTools tools;
  if (!tools.available) GTEST_SKIP() << "qpdf or poppler-utils missing (scripts/setup installs them)";
  const std::string pdf = render_bundle_pdf(bundle_of(49));
  auto check = tools.check(pdf);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos) << check.out;

  const std::string text = tools.text(pdf);
  // The 49th row is replaced by the continuation line, and the text check below confirms it is
  // absent.
  const std::vector<std::string> lines{"SOC2 CC7.2 (System Monitoring)", "Tenant: ten_local_owner", "Window: 2026-03-01T00:00Z",
                           "2026-03-01T12:00Z", "Generated: 2026-03-01T12:00Z",
                           "Chain proof: first_id=1, last_id=49, count=49", "End HMAC: " + std::string(64, 'b'),
                           "Rows", "id | ts | actor | action | resource | details",
                           "1 | 2026-03-01T09:15Z | agent | tool.invoke | tool:lookup | q=row 1",
                           "2 | 2026-03-01T09:15Z | agent | tool.invoke | - | q=row 2",
                           "48 | 2026-03-01T09:15Z | agent | tool.invoke | - | q=row 48",
                           "... 1 more rows (see JSON bundle for full set)"};
  for (const auto& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("q=row 49"), std::string::npos);
  // After %%EOF, one comment line repeats the framework label, generation time and row count.
  EXPECT_TRUE(pdf.ends_with("%%EOF\n%% kestrune-audit compliance bundle: framework=SOC2 CC7.2 (System Monitoring), "
                            "generated_at=2026-03-01T12:00Z, count=49\n"));

  // One page, rendered.
  auto pages = command_output("pdfinfo " + tools.write(pdf) + " | awk '/^Pages:/ {print $2}'");
  EXPECT_EQ(pages.out, "1\n");
  // pdftoppm writes one page-N.png per page, so a single listed file confirms one rendered page.
  auto png = command_output("cd " + tools.dir.path().string() + " && pdftoppm -r 40 -png b.pdf page && ls page*");
  EXPECT_EQ(png.status, 0);
  EXPECT_EQ(png.out, "page-1.png\n");
}

TEST(BundlePdf, LayoutOfTheFixedObjectsAndTheRowArea) {
  // 48 rows fill the area exactly; an empty bundle stops after the column line.
  const std::string full = render_bundle_pdf(bundle_of(48));
  // Row 48 is drawn at y 87. The continuation line for 50 rows sits 11 points lower, at 76, with
  // its parentheses escaped.
  EXPECT_NE(full.find("BT /F1 8 Tf 72 87 Td (48 | "), std::string::npos);
  EXPECT_EQ(full.find("more rows"), std::string::npos);
  const std::string over = render_bundle_pdf(bundle_of(50));
  EXPECT_NE(over.find("BT /F1 8 Tf 72 76 Td (... 2 more rows \\(see JSON bundle for full set\\)) Tj ET"),
            std::string::npos);

  const std::string empty = render_bundle_pdf(bundle_of(0));
  const std::string content_tail = "BT /F2 12 Tf 72 634 Td (Rows) Tj ET\n"
                                   "BT /F2 9 Tf 72 618 Td (id | ts | actor | action | resource | details) Tj ET\n"
                                   "endstream\n";
  EXPECT_NE(empty.find(content_tail), std::string::npos);
  EXPECT_TRUE(empty.starts_with("%PDF-1.7\n%\x80\x80\x80\x80\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
  EXPECT_TRUE(empty.ends_with("count=0\n"));
  EXPECT_NE(empty.find("BT /F1 10 Tf 72 698 Td (Window: 2026-03-01T00:00Z \xe2\x86\x92 2026-03-01T12:00Z) Tj ET"),
            std::string::npos);
  // Size 7 covers the free entry 0 plus objects 1 to 6.
  EXPECT_NE(empty.find("trailer\n<< /Size 7 /Root 1 0 R >>"), std::string::npos);
  // Objects 1 to 6 at the offsets the table gives.
  const size_t xref = empty.find("xref\n0 7\n");
  ASSERT_NE(xref, std::string::npos);
  for (int obj = 1; obj <= 6; ++obj) {
    // "xref\n0 7\n" is 9 bytes and each entry is 20 bytes beginning with a 10-digit offset. After
    // the free entry 0, object 1's entry starts at xref + 29.
    size_t offset = std::stoul(empty.substr(xref + 9 + 20 * obj, 10));
    EXPECT_EQ(empty.substr(offset, 8), std::to_string(obj) + " 0 obj\n") << obj;
  }
  // The stream's /Length counts the content without its final line feed.
  const size_t stream = empty.find("stream\n") + 7, end = empty.find("\nendstream");
  EXPECT_NE(empty.find("<< /Length " + std::to_string(end - stream) + " >>"), std::string::npos);
}

TEST(BundlePdf, LongRowLinesAreCutWithoutSplittingACharacter) {
  const std::string a130(130, 'a');
  EXPECT_EQ(fit_pdf_row_line(a130), a130);
  // A 130-byte line fits as is; at 131 bytes it is cut to 127 bytes plus "...", 130 in all.
  EXPECT_EQ(fit_pdf_row_line(std::string(131, 'a')), std::string(127, 'a') + "...");
  // "é" occupies bytes 126 and 127: the cut moves before it.
  const std::string accented = std::string(126, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // Cutting at 127 bytes would split the two-byte "é", so only the 126 'a' bytes are kept.
  EXPECT_EQ(fit_pdf_row_line(accented), std::string(126, 'a') + "...");
  // PDF strings escape what would end or break them.
  std::string content;
  draw_text_line(content, "F1", "a(b)c\\d\ne", 8, 100);
  // Parentheses and backslashes get a backslash and the newline becomes \012. The x position is
  // fixed at 72 and the y position comes from the caller.
  EXPECT_EQ(content, "BT /F1 8 Tf 72 100 Td (a\\(b\\)c\\\\d\\012e) Tj ET\n");
  EXPECT_EQ(format_pdf_timestamp(kGeneratedAt), "2026-03-01T12:00Z");
}

TEST_F(ExportTest, PdfExportPassesTheChecker) {
  write_fixture_chain(store);
  // The golden comparison comes before the tool check, so it runs even without the tools.
  const std::string pdf = run(request("hipaa", "PDF"));
  expect_golden("hipaa_bundle.pdf", pdf);
  PdfTools tools;
  if (!tools.available) GTEST_SKIP() << "qpdf or poppler-utils missing (scripts/setup installs them)";
  EXPECT_EQ(tools.check(pdf).status, 0);
  const std::string text = tools.text(pdf);
  EXPECT_NE(text.find("6 | 2026-03-01T09:15Z | agent | tool.invoke | phi:patient/7 | a0=true; k=[1,2]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("9 | 2026-03-01T09:15Z | @owner | audit.verify | - | plain"), std::string::npos) << text;
  EXPECT_TRUE(pdf.ends_with("generated_at=2026-03-01T12:00Z, count=3\n"));
}

}  // namespace
}  // namespace kestrune::audit
