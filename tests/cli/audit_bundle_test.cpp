// The evidence folder's pieces: the strict bundle reader and the Markdown
// transcript.
#include <gtest/gtest.h>

#include "cli/audit_bundle.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::cli {
namespace {

// Builds one bundle with a fixed header: GDPR Art. 30, a January window whose end carries half a
// second, and a generation time of 1 February 08:00. With rows, the first actor holds a pipe and a
// newline, and the first details end in a pipe, so both reach the cell escaping. The second row
// has no resource and empty details. Without rows, the bundle is header-only and drives the
// empty-transcript line.
audit::ComplianceBundle sample(bool with_rows) {
  audit::ComplianceBundle b;
  b.header.framework = audit::ComplianceFramework::GdprArt30;
  b.header.tenant_id = "t";
  b.header.window = {*types::parse_rfc3339("2026-01-01T00:00:00Z"), *types::parse_rfc3339("2026-01-31T23:59:59.5Z")};
  b.header.generated_at = *types::parse_rfc3339("2026-02-01T08:00:00Z");
  // The first three values render as "rows 4–5 · count 2". The end HMAC starts with sixteen
  // distinct hex digits before 48 'e's, so short_hmac's 16-character prefix can be told apart from
  // the tail.
  b.header.chain_proof = {4, 5, 2, std::string(64, '0'), "0123456789abcdef" + std::string(48, 'e')};
  if (with_rows) {
    b.rows.push_back({4, *types::parse_rfc3339("2026-01-02T03:04:05.123Z"), "ow|ner\nx", "session.create",
                      std::string("session:1"), "a=1; b=|"});
    b.rows.push_back({5, *types::parse_rfc3339("2026-01-03T00:00:00Z"), "owner", "tool.invoke", std::nullopt, ""});
  }
  return b;
}

TEST(AuditBundle, ReadsWhatTheServerRendersAndWritesTheTranscript) {
  // Round trip through the server's own JSON renderer, so the strict reader is checked against
  // exactly what the server emits.
  audit::ComplianceBundle read = read_compliance_bundle(audit::render_bundle_json(sample(true)));
  EXPECT_EQ(read.header.framework, audit::ComplianceFramework::GdprArt30);
  ASSERT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.rows[0].actor, "ow|ner\nx");
  EXPECT_FALSE(read.rows[1].resource.has_value());
  EXPECT_EQ(read.header.chain_proof.count, 2u);

  // Times print as "YYYY-MM-DD hh:mm:ss UTC". The window end's half second shows as .500, while
  // the whole-second times print no fraction.
  const std::string head =
      "# Agent run \u2014 compliance evidence bundle\n\n"
      "- **Framework:** " + std::string(audit::framework_label(audit::ComplianceFramework::GdprArt30)) + "\n"
      "- **Window:** 2026-01-01 00:00:00 UTC \u2192 2026-01-31 23:59:59.500 UTC\n"
      "- **Generated:** 2026-02-01 08:00:00 UTC\n"
      "- **Chain proof (tamper-evident seal):** rows 4\u20135 \u00b7 count 2 \u00b7 end HMAC `0123456789abcdef" +
      std::string(48, 'e') + "`\n\n";
  // In cells, '|' becomes "\|" and the newline becomes a space. The missing resource prints as an
  // em dash, and empty details leave an empty cell between the separators.
  EXPECT_EQ(render_audit_transcript(read),
            head +
                "| # | time (UTC) | actor | action | resource | details |\n"
                "|---|------------|-------|--------|----------|---------|\n"
                "| 4 | 2026-01-02 03:04:05.123 UTC | ow\\|ner x | `session.create` | session:1 | a=1; b=\\| |\n"
                "| 5 | 2026-01-03 00:00:00 UTC | owner | `tool.invoke` | \u2014 |  |\n");
  // With no rows, a single italic sentence replaces the whole table, header line included.
  EXPECT_EQ(render_audit_transcript(sample(false)), head + "_No audited actions in this window._\n");

  // Only '|' and '\n' are rewritten; '\r' passes through unchanged.
  EXPECT_EQ(escape_markdown_cell("a|b\nc\rd"), "a\\|b c\rd");
  // short_hmac keeps the first 16 characters, and a shorter string such as "abc" comes back whole.
  EXPECT_EQ(short_hmac(read.header.chain_proof.end_hmac_hex), "0123456789abcdef");
  EXPECT_EQ(short_hmac("abc"), "abc");
}

// Unknown top-level members are tolerated, while trailing text, a missing or repeated field, an
// unknown framework and an unparsable time are each rejected with their own message.
TEST(AuditBundle, TheReaderIsStrictWhereTheFormatIs) {
  std::string good = audit::render_bundle_json(sample(false));
  types::Json doc = types::parse_json(good);
  doc["extra"] = 1;
  EXPECT_NO_THROW(read_compliance_bundle(types::to_json_text(doc))) << "other top-level members are ignored";

  // Returns the JsonError message, or "accepted" if no error was thrown, so each rejection can be
  // compared as text.
  auto message = [](const std::string& text) {
    try {
      read_compliance_bundle(text);
    } catch (const types::JsonError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  types::Json unknown = types::parse_json(good);
  unknown["header"]["framework"] = "pci";
  types::Json bad_time = types::parse_json(good);
  bad_time["header"]["generated_at"] = "yesterday";
  EXPECT_EQ(message(good + " x"), "trailing characters");
  EXPECT_EQ(message(R"({"rows":[]})"), "missing field `header`");
  EXPECT_EQ(message(R"({"rows":[],"rows":[]})"), "duplicate field `rows`");
  EXPECT_NE(message(types::to_json_text(unknown)).find("unknown variant `pci`"), std::string::npos);
  EXPECT_NE(message(types::to_json_text(bad_time)).find("yesterday"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::cli
