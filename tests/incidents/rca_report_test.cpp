/*
 * Tests the reader for RCA replies, confidence scoring, the analyst and executor prompts, and the
 * markdown incident report. Long outputs are compared with golden files through expect_golden,
 * which either reads and compares the file or, when the environment variable is present, rewrites
 * it with the actual text. The prompt tests pin the 8192-byte payload limit, including a cut that
 * must back off to a character boundary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "incidents/rca.h"
#include "incidents/report.h"
#include "types/ids.h"
#include "test_paths.h"

using namespace kestrune;
using namespace kestrune::incidents;
using types::Json;

namespace incident_rca_test {

// Compares with tests/incidents/golden/<name>; KESTRUNE_UPDATE_GOLDEN=1
// rewrites the file instead.
void expect_golden(const std::string& name, const std::string& actual) {
  // Resolved against the source tree, so goldens are found whatever the working directory is.
  std::filesystem::path path = std::filesystem::path(kestrune::testing::source_path("tests/incidents/golden")) / name;
  // Only the variable's presence is checked, so any value triggers a rewrite, and that path
  // asserts nothing.
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN")) {
    // Binary mode keeps the bytes, including line endings, identical to the actual text.
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(in) << path;
  std::stringstream buf;
  buf << in.rdbuf();
  EXPECT_EQ(actual, buf.str()) << name;
}

// A complete contract with confidence given as a word and an unknown "extra" key, which the reader
// must tolerate.
const char* kContract = R"({"summary":"S","impact":"I","root_cause":"R","timeline":[],)"
                        R"("action_items":[{"priority":"P1","action":"restart","assignee":"ops"}],"confidence":"high",)"
                        R"("evidence_refs":[],"extra":1})";

// Collapses the parse result to "ok" or its error text.
std::string parse_error(std::string_view text) {
  auto r = parse_rca_draft(text);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok";
}

// The reader finds the object inside prose or code fences and trims surrounding whitespace,
// including the trailing multibyte sequence in the third case. '}' before '{' counts as having no
// object, and a second object or a stray brace is reported as trailing characters.
TEST(RcaContract, ReaderCases) {
  const std::string c = kContract;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {c, "ok"},
      {"Here you go:\n```json\n" + c + "\n```\nThanks", "ok"},
      {"  \n" + c + "\xE2\x80\x83", "ok"},
      {"no object here", "reply contains no JSON object"},
      {"} before {", "reply contains no JSON object"},
      {c + " " + c, "trailing characters at line 1 column "},
      {c + "}", "trailing characters at line 1 column "},
      {R"({"summary":"S","impact":"I","root_cause":"R","timeline":[],"action_items":[],"confidence":"low"})",
       "missing field `evidence_refs`"},
      {R"({"summary":"S","impact":"I","root_cause":"R","timeline":[],"action_items":[],"confidence":0.8,"evidence_refs":[]})",
       "invalid type: floating point `0.8`, expected a string"},
      {R"({"summary":null,"impact":"I","root_cause":"R","timeline":[],"action_items":[],"confidence":"x","evidence_refs":[]})",
       "invalid type: null, expected a string"},
      {R"({"summary":"S","impact":"I","root_cause":"R","timeline":[{"time":"t"}],"action_items":[],"confidence":"x","evidence_refs":[]})",
       "missing field `event`"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::string got = parse_error(text);
    // Prefix comparison, because column numbers and other details follow some messages.
    EXPECT_EQ(got.substr(0, expected.size()), expected);
  }
  auto draft = std::get<RcaDraft>(parse_rca_draft(c));
  // Re-serialising writes assignee, action, priority in that order, although the input listed
  // priority first.
  EXPECT_EQ(types::to_json_text(action_items_to_json(draft.action_items)),
            R"([{"assignee":"ops","action":"restart","priority":"P1"}])");
}

TEST(RcaContract, ConfidenceScores) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"  HIGH  ", 0.9}, {"Medium", 0.6}, {"low", 0.3}, {"certain", 0.5}, {"90%", 0.5}, {"", 0.5}, {" \t", 0.5}};
  for (const auto& [text, score] : cases) EXPECT_EQ(confidence_score(text), score) << text;
}

Incident sample_incident() {
  Incident i;
  // A fixed id keeps golden output stable.
  types::parse_uuid("0b7c6f1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e", i.id);
  i.source = "sentry";
  i.external_id = "sentry:42";
  i.title = "DB down";
  i.severity = IncidentSeverity::High;
  i.project = "api";
  i.occurred_at = *types::Timestamp::from_civil(2024, 5, 1, 10, 0, 0);
  i.raw_payload = Json{{"k", "v"}};
  i.status = IncidentStatus::Open;
  return i;
}

// A payload whose compact text is exactly `bytes` long, ending in "é…"
// characters so that a cut may fall inside one.
Json payload_of(size_t bytes, std::string tail) {
  // {"p":"<fill><tail>"} = 8 bytes of frame.
  std::string fill(bytes - 8 - tail.size(), 'x');
  // The fill makes the compact text exactly bytes long; for 8192 with no tail it is 8184 'x'.
  // bytes must be at least 8 plus the tail size.
  return Json{{"p", fill + tail}};
}

// The analyst prompt embeds up to 8192 bytes of compact payload; a longer payload is cut at that
// limit, backed off to a character boundary, and followed by the marker.
TEST(AnalystPrompt, GoldenWholeAndCutPayloads) {
  Incident i = sample_incident();
  i.raw_payload = payload_of(8192, "");
  ASSERT_EQ(types::to_json_text(i.raw_payload).size(), 8192u);
  std::string whole = analyst_prompt(i);
  EXPECT_EQ(whole.find("[payload truncated]"), std::string::npos);
  EXPECT_NE(whole.find("- environment: unknown\n"), std::string::npos);
  // Severity appears capitalised here, unlike the lowercase to_string text.
  EXPECT_NE(whole.find("- severity: High\n"), std::string::npos);
  expect_golden("analyst_prompt_8192.txt", whole);

  // 8193 bytes: the first 8192 go in, then the marker.
  Incident over = sample_incident();
  over.raw_payload = payload_of(8193, "");
  std::string over_text = types::to_json_text(over.raw_payload);
  EXPECT_NE(analyst_prompt(over).find("\n" + over_text.substr(0, 8192) + "\n[payload truncated]\n\n"),
            std::string::npos);
  expect_golden("analyst_prompt_8193.txt", analyst_prompt(over));

  // The 8192-byte cut falls inside a 3-byte character (bytes 8190-8192): two
  // bytes fewer go in. A compact object ends in '"}', so the shortest such
  // payload has 8195 bytes.
  Incident cut = sample_incident();
  cut.environment = "prod";
  // 120000000 ns shows millisecond precision, printed as ".120".
  cut.occurred_at = *types::Timestamp::from_civil(2024, 5, 1, 10, 0, 0, 120000000);
  // 8184 'x', 3 character bytes and 8 bytes of frame make 8195. The character sits at bytes
  // 8190–8192, so an 8192-byte cut would split it and only 8190 bytes go in.
  cut.raw_payload = Json{{"p", std::string(8184, 'x') + "\xE2\x82\xAC"}};
  std::string text = types::to_json_text(cut.raw_payload);
  ASSERT_EQ(text.substr(8190, 3), "\xE2\x82\xAC");
  std::string prompt = analyst_prompt(cut);
  EXPECT_NE(prompt.find("\n" + text.substr(0, 8190) + "\n[payload truncated]\n\n"), std::string::npos);
  EXPECT_NE(prompt.find("- occurred_at: 2024-05-01 10:00:00.120 UTC\n"), std::string::npos);
  EXPECT_NE(prompt.find("- environment: prod\n"), std::string::npos);
}

TEST(ExecutorPrompt, Golden) {
  Incident i = sample_incident();
  IncidentRca rca;
  rca.summary = "S";
  rca.root_cause = "R";
  rca.confidence = 0.6;
  rca.action_items = Json::array({Json{{"assignee", "ops"}, {"action", "restart db"}, {"priority", "P0"}}});
  std::string prompt = executor_prompt(i, rca);
  // Confidence is printed with two decimals.
  EXPECT_NE(prompt.find("(confidence 0.60)"), std::string::npos);
  expect_golden("executor_prompt.txt", prompt);
}

TEST(IncidentReport, GoldenWithoutAndWithRca) {
  IncidentHistory fresh{sample_incident(), {}, {}};
  // Golden for an incident with no RCAs or repairs.
  expect_golden("report_new.md", render_incident_report(fresh, "1.35.0"));

  IncidentHistory analysed{sample_incident(), {}, {}};
  analysed.incident.status = IncidentStatus::Resolved;
  IncidentRca newer;
  newer.raw_markdown =
      "```json\n"
      R"({"summary":"S","impact":"I","root_cause":"R","timeline":[{"time":"10:00","event":"a|b"}],)"
      R"("action_items":[{"assignee":"ops","action":"restart","priority":"P1"}],"confidence":"high",)"
      R"("evidence_refs":["log:1"]})"
      "\n```";
  IncidentRca older;
  older.raw_markdown = "older prose";
  analysed.rcas = {newer, older};
  IncidentRepair repair;
  repair.ok = true;
  repair.summary = "line one\nline two";
  // 5000000 ns prints as ".005".
  repair.created_at = *types::Timestamp::from_civil(2024, 5, 1, 11, 0, 0, 5000000);
  IncidentRepair failed = repair;
  failed.ok = false;
  failed.summary = "nope";
  analysed.repairs = {repair, failed};
  std::string doc = render_incident_report(analysed, "1.35.0");
  // The newline in the summary becomes a space, so the table row stays on one line.
  EXPECT_NE(doc.find("| `2024-05-01 11:00:00.005 UTC` | ok | line one line two |\n"), std::string::npos);
  expect_golden("report_analysed.md", doc);
}

// When raw_markdown is not a contract reply, report_draft builds from the stored fields: numeric
// confidence printed as "0.60", empty impact, and action items from objects or three-element
// arrays whose third element is the priority.
TEST(IncidentReport, ProseRcaFallsBackToTheRow) {
  IncidentRca rca;
  rca.raw_markdown = "The database ran out of disk.";
  rca.summary = "S";
  rca.root_cause = "R";
  rca.confidence = 0.6;
  rca.action_items =
      Json::array({Json{{"assignee", "a"}, {"action", "b"}, {"priority", "P2"}}, Json::array({"c", "d", "P1"})});
  RcaDraft d = report_draft(rca);
  EXPECT_EQ(d.confidence, "0.60");
  EXPECT_EQ(d.impact, "");
  ASSERT_EQ(d.action_items.size(), 2u);
  EXPECT_EQ(d.action_items[1].priority, "P1");
  rca.action_items = Json::array(
      {Json{{"assignee", "a"}, {"action", "b"}}, Json{{"assignee", "a"}, {"action", "b"}, {"priority", "P2"}}});
  // One item without a priority empties the whole list.
  EXPECT_TRUE(report_draft(rca).action_items.empty());
  IncidentHistory h{sample_incident(), {rca}, {}};
  std::string doc = render_incident_report(h, "1.35.0");
  EXPECT_NE(doc.find("> **RCA confidence**: 0.60  \n"), std::string::npos);
  // The empty impact shows as a section with no body, and with no evidence the references section
  // is left out.
  EXPECT_NE(doc.find("## 2. Impact\n\n\n\n---"), std::string::npos);
  EXPECT_EQ(doc.find("Evidence references"), std::string::npos);
}

}  // namespace incident_rca_test
