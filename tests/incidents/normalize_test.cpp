/*
 * Drives normalize_alert over table cases for the sentry, datadog and manual sources, reducing
 * each outcome to one line so that expectations read as plain strings. Further tests check the
 * generated ids of manual alerts, offset conversion of Datadog times, and one input per failure
 * message of the RFC 3339 reader. The outcome is a variant of Accepted, Ignored and Invalid, and
 * any other alternative prints as "unknown".
 */
#include "incidents/normalize.h"

#include <gtest/gtest.h>

#include "types/date_time_reader.h"

using namespace kestrune;
using namespace kestrune::incidents;
using types::Json;

namespace incident_normalize_test {

// "accepted <external_id>|<severity>|<project>|<environment or ->", "ignored <action>",
// "invalid <message>", "unknown".
std::string outcome_text(const NormalizeOutcome& o) {
  // Each get_if tests one alternative; a source that is not recognised, such as the capitalised
  // "Sentry", falls through to "unknown".
  if (auto* a = std::get_if<Accepted>(&o)) {
    const auto& i = a->incident;
    // A missing environment prints "-". An empty project prints as nothing between the bars, as in
    // the last manual case.
    return "accepted " + i.external_id + "|" + std::string(to_string(i.severity)) + "|" + i.project + "|" +
           i.environment.value_or("-");
  }
  if (auto* g = std::get_if<Ignored>(&o)) return "ignored " + g->action;
  if (auto* v = std::get_if<Invalid>(&o)) return "invalid " + v->message;
  return "unknown";
}

// Wraps an issue in a Sentry-style webhook: {"action":..., "data":{"issue":...}}.
Json sentry(Json issue, std::string action = "created") {
  return Json{{"action", action}, {"data", Json{{"issue", std::move(issue)}}}};
}

Json issue(Json extra = Json::object()) {
  Json i = {{"id", "42"}, {"title", "Boom"}, {"firstSeen", "2026-05-01T10:00:00Z"}, {"permalink", "http://x"}};
  // Extra keys overwrite the defaults, so issue({"id":42}) swaps the string id for a number to
  // test type checks.
  for (auto& [k, v] : extra.items()) i[k] = v;
  return i;
}

Json datadog(Json extra = Json::object()) {
  Json d = {
      {"alert_type", "error"}, {"alert_id", "7"}, {"title", "CPU"}, {"last_updated_at", "2026-05-01T10:00:00+02:00"}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// Sentry: no level gives high; warning gives medium, debug low, fatal critical. Project comes only
// from data.issue.project.slug, so a top-level project is ignored. Environment comes from the tags
// entry keyed environment that has a string value, skipping non-objects and non-string values.
// Only action "created" is accepted, and the source name is case-sensitive.
TEST(Normalize, CasesOfEverySource) {
  struct Case {
    std::string source;
    Json body;
    std::string expected;
  };
  // Datadog: alert_type success is ignored; default severity is medium. Priority P5 gives low and
  // P1 critical, but lowercase p1 keeps the default. A non-string alert_id is invalid, and "id" is
  // used when alert_id is absent. Tags split on commas and at the first colon after trimming: host
  // or service sets project, env or environment sets environment, a later env wins, and empty keys
  // or entries without a colon are skipped.
  const std::vector<Case> cases = {
      {"sentry", sentry(issue()), "accepted sentry:42|high|unknown|-"},
      {"sentry", sentry(issue(), "resolved"), "ignored resolved"},
      {"sentry", Json{{"data", 1}}, "invalid missing `action` field"},
      {"sentry", Json{{"action", "created"}}, "invalid missing `data.issue`"},
      {"sentry", sentry(issue(Json{{"id", 42}})), "invalid missing `data.issue.id`"},
      {"sentry", sentry(Json{{"id", "1"}}), "invalid missing `data.issue.title`"},
      {"sentry", sentry(issue(Json{{"level", "warning"}})), "accepted sentry:42|medium|unknown|-"},
      {"sentry", sentry(issue(Json{{"level", "debug"}})), "accepted sentry:42|low|unknown|-"},
      {"sentry", sentry(issue(Json{{"level", "fatal"}})), "accepted sentry:42|critical|unknown|-"},
      {"sentry", sentry(Json{{"id", "1"}, {"title", "t"}}), "invalid missing `data.issue.firstSeen`"},
      {"sentry", sentry(issue(Json{{"firstSeen", "yesterday"}})),
       "invalid invalid firstSeen timestamp: input contains invalid characters"},
      {"sentry", sentry(issue(Json{{"project", Json{{"slug", "web"}}}})), "accepted sentry:42|high|web|-"},
      {"sentry", [] { Json b = sentry(issue()); b["project"] = Json{{"slug", "top"}}; return b; }(),
       "accepted sentry:42|high|unknown|-"},
      {"sentry",
       sentry(issue(Json{{"tags", Json::array({1, Json{{"key", "environment"}, {"value", 5}},
                                               Json{{"key", "environment"}, {"value", "prod"}}})}})),
       "accepted sentry:42|high|unknown|prod"},
      {"Sentry", sentry(issue()), "unknown"},
      {"datadog", datadog(), "accepted datadog:7|medium|unknown|-"},
      {"datadog", datadog(Json{{"alert_type", "success"}}), "ignored success"},
      {"datadog", Json::array(), "invalid missing `alert_type`"},
      {"datadog", datadog(Json{{"alert_priority", "P5"}}), "accepted datadog:7|low|unknown|-"},
      {"datadog", datadog(Json{{"alert_priority", "p1"}}), "accepted datadog:7|medium|unknown|-"},
      {"datadog", datadog(Json{{"alert_priority", "P1"}}), "accepted datadog:7|critical|unknown|-"},
      {"datadog", datadog(Json{{"alert_id", 7}}), "invalid missing `alert_id`"},
      {"datadog", [] { Json d = datadog(); d.erase("alert_id"); d["id"] = "9"; return d; }(),
       "accepted datadog:9|medium|unknown|-"},
      {"datadog", datadog(Json{{"tags", "env:prod, host:web-1:8080,team"}}), "accepted datadog:7|medium|web-1:8080|prod"},
      {"datadog", datadog(Json{{"tags", "service:api,environment:staging"}}), "accepted datadog:7|medium|api|staging"},
      {"datadog", datadog(Json{{"tags", "env:a,env:b, :x, k:"}}), "accepted datadog:7|medium|unknown|b"},
      {"datadog", [] { Json d = datadog(); d.erase("title"); return d; }(), "invalid missing `title`"},
      {"datadog", datadog(Json{{"last_updated_at", 5}}), "invalid missing `last_updated_at`"},
      {"datadog", datadog(Json{{"last_updated_at", "2026-05-01T10:00:00"}}),
       "invalid invalid last_updated_at timestamp: premature end of input"},
      {"manual", Json{{"title", "Disk full"}, {"id", "ticket-7"}}, "accepted ticket-7|medium|unknown|-"},
      {"manual", Json::array(), "invalid manual incident body must be a JSON object"},
      {"manual", Json::object(), "invalid manual incident `title` must be a non-empty string"},
      {"manual", Json{{"title", "  "}}, "invalid manual incident `title` must be a non-empty string"},
      {"manual", Json{{"title", 3}}, "invalid manual incident `title` must be a string"},
      {"manual", Json{{"title", "t"}, {"id", " "}}, "invalid manual incident `id` must be non-empty"},
      {"manual", Json{{"title", "t"}, {"id", 1}}, "invalid manual incident `id` must be a string"},
      {"manual", Json{{"title", "t"}, {"id", "i"}, {"severity", Json{{"high", nullptr}}}}, "accepted i|high|unknown|-"},
      {"manual", Json{{"title", "t"}, {"severity", "urgent"}},
       "invalid manual incident `severity`: unknown variant `urgent`, expected one of `critical`, `high`, `medium`, "
       "`low`"},
      {"manual", Json{{"title", "t"}, {"severity", 1}},
       "invalid manual incident `severity`: invalid type: integer `1`, expected string or map"},
      {"manual", Json{{"title", "t"}, {"severity", Json{{"high", nullptr}, {"low", nullptr}}}},
       "invalid manual incident `severity`: invalid value: map, expected map with a single key"},
      {"manual", Json{{"title", "t"}, {"occurred_at", "2026-02-30T00:00:00Z"}},
       "invalid manual incident `occurred_at`: input is out of range"},
      {"manual", Json{{"title", "t"}, {"occurred_at", 1}}, "invalid manual incident `occurred_at` must be a string"},
      {"manual", Json{{"title", "t"}, {"url", false}}, "invalid manual incident `url` must be a string"},
      {"manual", Json{{"title", "t"}, {"project", 5}}, "invalid manual incident `project` must be a string"},
      {"manual", Json{{"title", "t"}, {"id", "i"}, {"project", ""}, {"environment", "prod"}, {"url", nullptr}},
       "accepted i|medium||prod"},
  };
  // Manual: an explicit id becomes external_id without a prefix; whitespace-only title or id
  // counts as empty; default severity is medium; severity takes a string or a single-key map; an
  // empty project stays empty; and a null url is accepted.
  for (const auto& c : cases) {
    // The trace prints the source and compact body, so a failing row can be found in the table.
    SCOPED_TRACE(c.source + " " + types::to_json_text(c.body));
    EXPECT_EQ(outcome_text(normalize_alert(c.source, c.body)), c.expected);
  }
}

TEST(Normalize, ManualWithoutIdGetsAFreshPrefixedUuidAndTheAlertTimes) {
  // With no id, each call must mint a new "manual:" id, so two identical bodies never dedup.
  auto a = std::get<Accepted>(normalize_manual_alert(Json{{"title", "Disk full"}}));
  auto b = std::get<Accepted>(normalize_manual_alert(Json{{"title", "Disk full"}}));
  EXPECT_EQ(a.incident.external_id.rfind("manual:", 0), 0u);
  // 7 bytes for "manual:" plus 36 for a hyphenated UUID.
  EXPECT_EQ(a.incident.external_id.size(), 7u + 36u);
  EXPECT_NE(a.incident.external_id, b.incident.external_id);
  EXPECT_EQ(a.incident.source, "manual");

  auto d = std::get<Accepted>(normalize_alert("datadog", datadog()));
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(d.incident.occurred_at, *types::Timestamp::from_civil(2026, 5, 1, 8, 0, 0));
}

// A space separator and lowercase z are accepted. An offset needs a colon, Z must follow without a
// space, seconds are required, +24:00 is out of range, and second 60 reads but matches no instant.
TEST(Rfc3339Reader, OneInputPerFailureReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-05-01T10:00:00.250+02:00", ""},
      {"2026-05-01 10:00:00z", ""},
      {"2026-05-01T10:00:00 Z", "input contains invalid characters"},
      {"2026-05-01T10:00:00+0200", "input contains invalid characters"},
      {"2026-05-01T10:00:00UTC", "input contains invalid characters"},
      {"2026-05-01T10:00", "premature end of input"},
      {"2026-05-01T10:00:00Z ", "trailing input"},
      {"2026-13-01Tjunk", "input is out of range"},
      {"2026-05-01T10:00:00+24:00", "input is out of range"},
      {"2026-05-01T23:59:60Z", "no possible date and time matching input"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    try {
      auto t = types::read_rfc3339_date_time(text);
      // A successful parse must belong to a case that expects success.
      EXPECT_EQ(reason, "");
      // Only the fractional input has '.' right after the seconds; 10:00:00.250 at +02:00 is
      // 08:00:00.250 UTC, 250000000 ns.
      if (text[19] == '.') {
        EXPECT_EQ(t, *types::Timestamp::from_civil(2026, 5, 1, 8, 0, 0, 250000000));
      }
    } catch (const types::DateTimeError& e) {
      // An exact match, so a valid input that throws fails here against the empty reason.
      EXPECT_EQ(e.what(), reason);
    }
  }
}

}  // namespace incident_normalize_test
