/*
 * Tests the renderers that turn parsed JSON items from server routes into fixed-width text tables.
 * Each cell reads one member through a column kind, and a member that is missing or of the wrong
 * type shows as "-". items() parses an array literal into the vector the renderers take. The cases
 * pin exact headers and widths, number formats, empty-list output, and the alternative member
 * names some routes send.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/resource_tables.h"

namespace kestrune::term {
namespace {

// Copies every element of the parsed array, whether or not it is an object, so a stray value such
// as a bare number also reaches the renderer.
std::vector<types::Json> items(std::string_view json_array) {
  types::Json v = types::parse_json(json_array);
  return std::vector<types::Json>(v.begin(), v.end());
}

// A normal id cell takes 39 characters including the gap. The 40-character id plus one space takes
// 41, so only its own row shifts right by two. WINDOW accepts only non-negative whole numbers, so
// 1.5 and "60" show "-". A max_count of -1 also shows "-". A null escalate_to shows "-". The bare
// 7 becomes a row of dashes.
TEST(ResourceTables, HotlPoliciesAlignAndShowDashForWhatIsMissing) {
  std::string id40(40, 'p');
  auto rows = items(R"([
    {"id":"a","scope":"llm_call","window_seconds":3600,"max_count":3,"max_usd":5,"escalate_to":"ops"},
    {"id":")" + id40 + R"(","scope":"tool_call.x","window_seconds":1.5,"max_count":-1,"max_usd":0.5,"escalate_to":null},
    {"id":"c","window_seconds":"60"},
    7
  ])");
  std::string expected =
      "ID                                     SCOPE        WINDOW   MAX_COUNT  MAX_USD    ESCALATE_TO\n"
      "a                                      llm_call     3600 s   3          $5.00      ops\n" +
      id40 + " tool_call.x  -        -          $0.50      -\n" +
      "c                                      -            -        -          -          -\n"
      "-                                      -            -        -          -          -\n";
  EXPECT_EQ(render_hotl_policy_table(rows), expected);
  // With no items, only the header is printed, with no placeholder line.
  EXPECT_EQ(render_hotl_policy_table({}),
            "ID                                     SCOPE        WINDOW   MAX_COUNT  MAX_USD    ESCALATE_TO\n");
}

// On an empty list the pending-escalation table prints a sentence instead of its header. So its
// case here gets one item, which makes the header appear. The other tables print only their header
// when empty, and each case checks it as a prefix.
TEST(ResourceTables, EmptyListsAndHeaders) {
  EXPECT_EQ(render_pending_escalation_table({}), "no pending decisions\n");
  struct Case {
    const char* name;
    std::string text;
    const char* header;
  } cases[] = {
      {"pending", render_pending_escalation_table(items(R"([{"escalation_id":"e"}])")),
       "ESCALATION_ID                          SESSION_ID                             SCOPE                "
       "EXPIRES_AT               TOOL\n"},
      {"watch", render_watch_table({}), "ID                   SCHEDULE           SOURCE   ACTION     STATUS\n"},
      {"catalog", render_pack_catalog_table({}),
       "SLUG                 NAME                         VERSION  CATEGORY   DESCRIPTION\n"},
      {"installed", render_installed_pack_table({}), "ID                   PACK_SLUG          VERSION  INSTALLED_AT\n"},
      {"proposals", render_skill_proposal_table({}),
       "ID                       NAME                 VERSION  STATUS     CREATED_AT\n"},
      {"outcomes", render_outcome_table({}), "RECORDED_AT            AGENT           KIND               VALUE      SESSION\n"},
      {"summary", render_outcome_summary_table({}), "KIND                 TOTAL          COUNT    AVG\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.text.starts_with(c.header)) << c.name << "\n" << c.text;
}

// pack_slug is preferred over pack_id, and installed_at over recorded_at. The other name is used
// only when the preferred member is absent, as in row i1. Row i3 has neither, so it shows dashes.
TEST(ResourceTables, InstalledPacksReadTheRouteNamesToo) {
  auto rows = items(R"([
    {"id":"i1","pack_id":"crm","version":"1.0","recorded_at":"2026-03-01T09:30:00Z"},
    {"id":"i2","pack_slug":"ops","pack_id":"other","version":"2","installed_at":"t2","recorded_at":"t3"},
    {"id":"i3"}
  ])");
  EXPECT_EQ(render_installed_pack_table(rows),
            "ID                   PACK_SLUG          VERSION  INSTALLED_AT\n"
            "i1                   crm                1.0      2026-03-01T09:30:00Z\n"
            "i2                   ops                2        t2\n"
            "i3                   -                  -        -\n");
}

// NAME and VERSION come from the nested manifest object. Without a manifest both are dashes, while
// STATUS still shows.
TEST(ResourceTables, ProposalsReadThroughTheManifest) {
  auto rows = items(R"([
    {"id":"p1","manifest":{"name":"n","version":"0.1"},"status":"pending","created_at":"c"},
    {"id":"p2","status":"approved"}
  ])");
  EXPECT_EQ(render_skill_proposal_table(rows),
            "ID                       NAME                 VERSION  STATUS     CREATED_AT\n"
            "p1                       n                    0.1      pending    c\n"
            "p2                       -                    -        approved   -\n");
}

// COUNT accepts only integers, so 3.0 shows "-" just as a fraction would. TOTAL and AVG are
// rounded to two places: 12.5 becomes 12.50, 2 becomes 2.00 and 4.1666 becomes 4.17. A null AVG
// shows "-".
TEST(ResourceTables, OutcomeSummaryCountMustBeAnInteger) {
  auto rows = items(R"([{"kind":"revenue_usd","total":12.5,"count":3,"avg":4.1666},
                        {"kind":"hours_saved","total":2,"count":3.0,"avg":null}])");
  EXPECT_EQ(render_outcome_summary_table(rows),
            "KIND                 TOTAL          COUNT    AVG\n"
            "revenue_usd          12.50          3        4.17\n"
            "hours_saved          2.00           -        -\n");
}

// The report reads an object with an anomalies array and a summary. Numbers get one decimal place:
// 12.34 becomes 12.3, 1.26 becomes 1.3 and 3 becomes 3.0. A non-object entry still gets a starred
// row of dashes. The summary follows a blank line.
TEST(ResourceTables, AnomalyReport) {
  types::Json result = types::parse_json(R"({"anomalies":[
      {"ts":"2026-01-01T00:00:00Z","value":12.34,"mean":3,"std":1.26,"score":7.4,"description":"spike"},
      "odd"],
    "summary":"1 anomaly"})");
  EXPECT_EQ(render_anomaly_report(result),
            "ANOMALY  TS                     VALUE    MEAN     STD      SCORE    DESCRIPTION\n"
            "*        2026-01-01T00:00:00Z   12.3     3.0      1.3      7.4      spike\n"
            "*        -                      -        -        -        -        -\n"
            "\nsummary: 1 anomaly\n");
  // Input that is not an object yields only the header: no rows and no summary.
  EXPECT_EQ(render_anomaly_report(types::parse_json("[1]")),
            "ANOMALY  TS                     VALUE    MEAN     STD      SCORE    DESCRIPTION\n");
}

}  // namespace
}  // namespace kestrune::term
