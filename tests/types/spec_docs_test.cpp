// The five declarative documents: agent definitions, pack manifests, watches,
// anomaly detectors and evaluation cases.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/audience_role.h"
#include "types/spec_agent.h"
#include "types/spec_anomaly.h"
#include "types/spec_eval.h"
#include "types/spec_pack.h"
#include "types/spec_watch.h"

namespace kestrune::types {
namespace {

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const SpecReadError& e) {
    return e.what();
  }
  return "<no error>";
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* display;
};

// ---------------------------------------------------------------------------
// Agent definition

TEST(AgentDefDocument, NameAloneTakesEveryDefault) {
  AgentDef def = parse_agent_def_yaml("name: triage\n");
  EXPECT_EQ(def, (AgentDef{"triage", std::nullopt, "", {}, AgentLlm{""}, "", {}}));
}

TEST(AgentDefDocument, ReadsAFullDefinition) {
  AgentDef def = parse_agent_def_yaml(
      "name: triage\n"
      "kind: ~\n"
      "description: sorts incoming tickets\n"
      "model: ignored-top-level\n"
      "llm: {model: small-1, temperature: 0.2}\n"
      "system_prompt: |\n"
      "  Be brief.\n"
      "triggers:\n"
      "  - {on: ticket.created, filter: [a, 1]}\n"
      "  - nightly\n"
      "tools:\n"
      "  - name: search\n"
      "    kind: '~'\n"
      "    timeout: 5\n"
      "  - {name: 42}\n");
  EXPECT_EQ(def.name, "triage");
  EXPECT_EQ(def.kind, std::nullopt);
  EXPECT_EQ(def.description, "sorts incoming tickets");
  EXPECT_EQ(def.llm.model, "small-1");
  EXPECT_EQ(def.system_prompt, "Be brief.\n");
  ASSERT_EQ(def.triggers.size(), 2u);
  EXPECT_EQ(def.triggers[0].kind(), YamlValue::Kind::Mapping);
  EXPECT_EQ(def.triggers[0].find("filter")->as_sequence()[1].as_uint(), 1u);
  EXPECT_EQ(def.triggers[1], YamlValue::string("nightly"));
  EXPECT_EQ(def.tools, (std::vector<AgentTool>{{"search", "~"}, {"42", std::nullopt}}));
}

TEST(AgentDefDocument, OptionalTextsAndEmptyValues) {
  for (const char* kind : {"kind: ~\n", "kind: null\n", "kind:\n", "kind: NULL\n"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(parse_agent_def_yaml(std::string("name: a\n") + kind).kind, std::nullopt);
  }
  EXPECT_EQ(parse_agent_def_yaml("name: a\nkind: \"null\"\n").kind, "null");
  AgentDef def = parse_agent_def_yaml("name: a\nllm:\ntools:\ntriggers:\n");
  EXPECT_EQ(def.llm.model, "");
  EXPECT_TRUE(def.tools.empty());
  EXPECT_TRUE(def.triggers.empty());
}

TEST(AgentDefDocument, RefusesBadShapes) {
  const ErrorCase cases[] = {
      {"empty text", "", "missing field `name`"},
      {"blank text", "  \n\n", "missing field `name`"},
      {"comments only", "# nothing here\n", "missing field `name`"},
      {"name key capitalised", "Name: a\n", "missing field `name` at line 1 column 1"},
      {"root is a list", "- name: a\n", "invalid type: sequence, expected struct AgentDef at line 1 column 1"},
      {"name twice", "name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {"llm as a model name", "name: a\nllm: gpt\n",
       "llm: invalid type: string \"gpt\", expected struct AgentLlm at line 2 column 6"},
      {"llm as null", "name: a\nllm: ~\n", "llm: invalid type: unit value, expected struct AgentLlm at line 2 column 6"},
      {"tool as a plain name", "name: a\ntools:\n  - search\n",
       "tools[0]: invalid type: string \"search\", expected struct AgentTool at line 3 column 5"},
      {"tool without a name", "name: a\ntools:\n  - name: x\n  - kind: builtin\n",
       "tools[1]: missing field `name` at line 4 column 5"},
      {"empty tool item", "name: a\ntools:\n  -\n", "tools[0]: missing field `name` at line 3 column 4"},
      {"tools as a mapping", "name: a\ntools: {name: x}\n",
       "tools: invalid type: map, expected a sequence at line 2 column 8"},
      {"triggers as text", "name: a\ntriggers: daily\n",
       "triggers: invalid type: string \"daily\", expected a sequence at line 2 column 11"},
      {"trigger with a repeated key", "name: a\ntriggers:\n  - {on: x, on: y}\n",
       "triggers[0]: duplicate key string \"on\" in mapping at line 3 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_agent_def_yaml(c.text); }), c.display);
  }
}

std::string triggers_nested(size_t levels) {
  return "name: a\ntriggers: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
}

TEST(AgentDefDocument, NestingBudgetCountsTheRecordAndTheList) {
  // The root record and the triggers list spend two of the 128 levels.
  EXPECT_NO_THROW(parse_agent_def_yaml(triggers_nested(127)));
  std::string err = error_of([] { parse_agent_def_yaml(triggers_nested(128)); });
  EXPECT_NE(err.find("recursion limit exceeded at line 2 column 138"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Pack manifest

TEST(PackManifestDocument, NameAndVersionAloneTakeEveryDefault) {
  PackManifest m = parse_pack_manifest_yaml("name: ops\nversion: 1.0\n");
  PackManifest expected;
  expected.name = "ops";
  expected.version = "1.0";
  EXPECT_EQ(m, expected);
  EXPECT_EQ(parse_pack_manifest_yaml("name: ops\nversion: 2\n").version, "2");
}

TEST(PackManifestDocument, ReadsAFullManifest) {
  PackManifest m = parse_pack_manifest_yaml(
      "name: ops\n"
      "version: '0.3'\n"
      "author: someone\n"
      "description: operations pack\n"
      "requires:\n"
      "  kestrune_version: '>=0.1'\n"
      "  features: [llm, anomaly]\n"
      "migrations:\n"
      "  - migrations/001.sql\n"
      "  - path: migrations/002.sql\n"
      "    note: ignored\n"
      "  - ref: migrations/003.sql\n"
      "  - {path: a.sql, ref: b.sql}\n"
      "  - {path: 12, ref: c.sql}\n"
      "watches: [watches/w.yaml]\n"
      "anomalies: [{ref: anomalies/a.yaml}]\n"
      "agents: ['agents/triage.yaml']\n"
      "lead_agent: triage\n"
      "sources: [src/a]\n"
      "outputs: [out/b]\n"
      "dashboards:\n"
      "  - name: main\n"
      "  - {name: costs, description: spend per day}\n");
  EXPECT_EQ(m.version, "0.3");
  EXPECT_EQ(m.requires_, (PackRequires{">=0.1", {"llm", "anomaly"}}));
  EXPECT_EQ(m.migrations, (std::vector<PackFileRef>{
                              {"migrations/001.sql"}, {"migrations/002.sql"}, {"migrations/003.sql"}, {"a.sql"},
                              {"c.sql"}}));
  EXPECT_EQ(m.watches, (std::vector<PackFileRef>{{"watches/w.yaml"}}));
  EXPECT_EQ(m.anomalies, (std::vector<PackFileRef>{{"anomalies/a.yaml"}}));
  EXPECT_EQ(m.agents, (std::vector<PackFileRef>{{"agents/triage.yaml"}}));
  EXPECT_EQ(m.lead_agent, "triage");
  EXPECT_EQ(m.sources, (std::vector<PackFileRef>{{"src/a"}}));
  EXPECT_EQ(m.outputs, (std::vector<PackFileRef>{{"out/b"}}));
  EXPECT_EQ(m.dashboards, (std::vector<DashboardDef>{{"main", ""}, {"costs", "spend per day"}}));
}

TEST(PackManifestDocument, EmptyValuesTakeDefaults) {
  for (const char* extra : {"requires:\nlead_agent:\n", "requires: {}\nlead_agent: ~\n"}) {
    SCOPED_TRACE(extra);
    PackManifest m = parse_pack_manifest_yaml(std::string("name: a\nversion: b\nagents:\n") + extra);
    EXPECT_EQ(m.requires_, PackRequires{});
    EXPECT_EQ(m.lead_agent, std::nullopt);
    EXPECT_TRUE(m.agents.empty());
  }
}

TEST(PackManifestDocument, RefusesBadShapes) {
  const ErrorCase cases[] = {
      {"empty", "", "missing field `name`"},
      {"comments only", "# pack\n", "missing field `name`"},
      {"no version", "name: a\n", "missing field `version` at line 1 column 1"},
      {"neither name nor version", "description: x\n", "missing field `name` at line 1 column 1"},
      {"agents twice", "name: a\nversion: b\nagents: []\nagents: []\n", "duplicate field `agents` at line 4 column 1"},
      {"requires as text", "name: a\nversion: b\nrequires: all\n",
       "requires: invalid type: string \"all\", expected struct PackRequires at line 3 column 11"},
      {"file list as text", "name: a\nversion: b\nwatches: w.yaml\n",
       "watches: invalid type: string \"w.yaml\", expected a sequence at line 3 column 10"},
      {"dashboard as text", "name: a\nversion: b\ndashboards: [main]\n",
       "dashboards[0]: invalid type: string \"main\", expected struct DashboardDef at line 3 column 14"},
      {"dashboard without name", "name: a\nversion: b\ndashboards:\n  - description: d\n",
       "dashboards[0]: missing field `name` at line 4 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_pack_manifest_yaml(c.text); }), c.display);
  }
}

TEST(PackManifestDocument, FileReferenceThatFitsNoFormIsReportedAtTheList) {
  const char* items[] = {"{other: x}", "{path: a, path: b}", "12", "true", "~", "[a]", "{path: 12}", "{ref: [x]}", ""};
  for (const char* item : items) {
    SCOPED_TRACE(item);
    std::string text = std::string("name: a\nversion: b\nmigrations:\n  - ok.sql\n  - ") + item + "\n";
    EXPECT_EQ(error_of([&] { parse_pack_manifest_yaml(text); }),
              "migrations: data did not match any variant of untagged enum Raw at line 4 column 3");
  }
  EXPECT_EQ(parse_pack_manifest_yaml("name: a\nversion: b\nmigrations: ['12', {path: 'true'}]\n").migrations,
            (std::vector<PackFileRef>{{"12"}, {"true"}}));
}

// ---------------------------------------------------------------------------
// Watch

TEST(WatchDocument, MinimalDocumentTakesDefaults) {
  WatchSpec w = parse_watch_spec_yaml(
      "id: new-orders\n"
      "source: {kind: http, url: 'https://example.test/orders'}\n"
      "on_match: {action: notify}\n");
  EXPECT_EQ(w.id, "new-orders");
  EXPECT_EQ(w.schedule, default_watch_schedule());
  EXPECT_EQ(std::get<WatchSchedule::IntervalSecs>(w.schedule.value).secs, 60u);
  const auto& http = std::get<WatchSourceSpec::Http>(w.source.value);
  EXPECT_EQ(http.jsonpath, "$[*]");
  EXPECT_EQ(http.method, "GET");
  EXPECT_EQ(to_json_text(watch_source_to_json(w.source)),
            R"({"kind":"http","url":"https://example.test/orders","jsonpath":"$[*]","method":"GET"})");
  EXPECT_EQ(w.on_match.target, std::nullopt);
  EXPECT_EQ(to_json_text(w.on_match.params), "{}");
}

TEST(WatchDocument, ReadsEveryField) {
  WatchSpec w = parse_watch_spec_yaml(
      "name: ignored\n"
      "schedule:\n"
      "  expr: '*/5 * * * *'\n"
      "  kind: cron\n"
      "source:\n"
      "  url: ignored-for-sql\n"
      "  query: SELECT id FROM orders\n"
      "  kind: sql\n"
      "id: w1\n"
      "on_match:\n"
      "  action: notify\n"
      "  target: ~\n"
      "  extra: 1\n"
      "  params:\n"
      "    b: [1, 2.5, x, ~, true]\n"
      "    a: {nested: yes}\n"
      "    b: last\n"
      "    7: seven\n");
  EXPECT_EQ(std::get<WatchSourceSpec::Sql>(w.source.value).query, "SELECT id FROM orders");
  EXPECT_EQ(std::get<WatchSchedule::Cron>(w.schedule.value).expr, "*/5 * * * *");
  EXPECT_EQ(w.on_match.target, std::nullopt);
  EXPECT_EQ(to_json_text(w.on_match.params), R"({"b":"last","a":{"nested":"yes"},"7":"seven"})");

  WatchSpec lower = parse_watch_spec_yaml(
      "id: ''\nsource: {kind: http, url: u, method: post, jsonpath: $.items}\n"
      "schedule: {kind: interval_secs, secs: 0}\non_match: {action: Notify, target: 'slack:#ops', params: }\n");
  EXPECT_EQ(lower.id, "");
  EXPECT_EQ(std::get<WatchSourceSpec::Http>(lower.source.value).method, "post");
  EXPECT_EQ(std::get<WatchSourceSpec::Http>(lower.source.value).jsonpath, "$.items");
  EXPECT_EQ(std::get<WatchSchedule::IntervalSecs>(lower.schedule.value).secs, 0u);
  EXPECT_EQ(lower.on_match.action, "Notify");
  EXPECT_EQ(lower.on_match.target, "slack:#ops");
  EXPECT_EQ(to_json_text(lower.on_match.params), "{}");
}

TEST(WatchDocument, PositionalTaggedFormIsAccepted) {
  WatchSpec w = parse_watch_spec_yaml("id: a\nsource: [http, u]\nschedule: [interval_secs, 5]\non_match: {action: x}\n");
  EXPECT_EQ(w.source, (WatchSourceSpec{WatchSourceSpec::Http{"u", "$[*]", "GET"}}));
  EXPECT_EQ(w.schedule, (WatchSchedule{WatchSchedule::IntervalSecs{5}}));
  EXPECT_EQ(error_of([] { parse_watch_spec_yaml("id: a\nsource: [sql]\non_match: {action: x}\n"); }),
            "invalid length 0, expected struct variant WatchSourceSpec::Sql with 1 elements at line 1 column 1");
}

TEST(WatchDocument, RefusesBadShapes) {
  const ErrorCase cases[] = {
      {"empty", "", "missing field `id`"},
      {"marker only", "---\n", "missing field `id` at line 2 column 1"},
      {"nothing required", "name: x\n", "missing field `id` at line 1 column 1"},
      {"no source or on_match", "id: a\n", "missing field `source` at line 1 column 1"},
      {"no on_match", "id: a\nsource: {kind: sql, query: q}\n", "missing field `on_match` at line 1 column 1"},
      {"empty on_match", "id: a\nsource: {kind: sql, query: q}\non_match:\n",
       "on_match: missing field `action` at line 3 column 10"},
      {"id twice", "id: a\nid: b\n", "duplicate field `id` at line 2 column 1"},
      {"unknown source kind", "id: a\nsource: {kind: ftp, url: u}\non_match: {action: x}\n",
       "source.kind: unknown variant `ftp`, expected `sql` or `http` at line 2 column 16"},
      {"source without kind", "id: a\nsource: {query: q}\non_match: {action: x}\n",
       "source: missing field `kind` at line 2 column 9"},
      {"source with two kinds", "id: a\nsource: {kind: sql, kind: sql, query: q}\non_match: {action: x}\n",
       "source: duplicate field `kind` at line 2 column 21"},
      {"source as text", "id: a\nsource: sql\non_match: {action: x}\n",
       "source: invalid type: string \"sql\", expected internally tagged enum WatchSourceSpec at line 2 column 9"},
      {"sql without query", "id: a\nsource: {kind: sql}\non_match: {action: x}\n",
       "missing field `query` at line 1 column 1"},
      {"negative secs", "id: a\nsource: {kind: sql, query: q}\nschedule: {kind: interval_secs, secs: -5}\n"
                        "on_match: {action: x}\n",
       "invalid value: integer `-5`, expected an unsigned 64-bit integer at line 1 column 1"},
      {"quoted secs", "id: a\nsource: {kind: sql, query: q}\nschedule: {kind: interval_secs, secs: '60'}\n"
                      "on_match: {action: x}\n",
       "invalid type: string \"60\", expected an unsigned 64-bit integer at line 1 column 1"},
      {"unknown schedule kind", "id: a\nsource: {kind: sql, query: q}\nschedule: {kind: hourly}\n",
       "schedule.kind: unknown variant `hourly`, expected `cron` or `interval_secs` at line 3 column 18"},
      {"params as a list", "id: a\nsource: {kind: sql, query: q}\non_match: {action: x, params: [1]}\n",
       "on_match.params: invalid type: sequence, expected a map at line 3 column 31"},
      {"params as null", "id: a\nsource: {kind: sql, query: q}\non_match: {action: x, params: ~}\n",
       "on_match.params: invalid type: unit value, expected a map at line 3 column 31"},
      {"tagged value in params", "id: a\nsource: {kind: sql, query: q}\non_match: {action: x, params: {k: !t 1}}\n",
       "on_match.params.k: invalid type: integer `1`, expected any valid JSON value at line 3 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_watch_spec_yaml(c.text); }), c.display);
  }
}

TEST(WatchDocument, JsonFormOfTheSourceRoundTrips) {
  for (const WatchSourceSpec& s : {WatchSourceSpec{WatchSourceSpec::Sql{"SELECT 1"}},
                                   WatchSourceSpec{WatchSourceSpec::Http{"u", "$.x", "POST"}}}) {
    EXPECT_EQ(watch_source_from_json(watch_source_to_json(s)), s);
  }
  EXPECT_EQ(to_json_text(watch_source_to_json(WatchSourceSpec{WatchSourceSpec::Sql{"SELECT 1"}})),
            R"({"kind":"sql","query":"SELECT 1"})");
  EXPECT_EQ(watch_source_from_json(parse_json(R"({"url":"u","kind":"http"})")),
            (WatchSourceSpec{WatchSourceSpec::Http{"u", "$[*]", "GET"}}));

  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"({"query":"q"})", "missing field `kind`"},
      {R"({"kind":"ftp"})", "unknown variant `ftp`, expected `sql` or `http`"},
      {R"({"kind":"sql"})", "missing field `query`"},
      {R"({"kind":"http","url":3})", "invalid type: integer `3`, expected a string"},
      {R"(["sql"])", "invalid type: sequence, expected internally tagged enum WatchSourceSpec"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    try {
      watch_source_from_json(parse_json(b.json));
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Anomaly detector document

constexpr const char* kAnomalyHead =
    "id: spend\n"
    "kpi_query: SELECT sum(cost) FROM usage\n";

TEST(AnomalyDocument, ReadsAFullDocument) {
  AnomalySpec a = parse_anomaly_spec_yaml(std::string(kAnomalyHead) +
                                          "window: 3600\n"
                                          "detector: {sigma_threshold: 3, kind: z_score, min_count: 10, alpha: 0.5}\n"
                                          "cool_off: -60\n"
                                          "on_anomaly: {kind: wake_session, session: s1, prompt_template: 'look'}\n");
  EXPECT_EQ(a.id, "spend");
  EXPECT_EQ(a.window, std::chrono::seconds(3600));
  EXPECT_EQ(a.cool_off, std::chrono::seconds(-60));
  EXPECT_EQ(a.detector, (DetectorKind{DetectorKind::ZScore{3.0, 10}}));
  EXPECT_EQ(a.on_anomaly, (anomaly::ActionRef{anomaly::ActionRef::WakeSession{"s1", "look"}}));
  EXPECT_EQ(a.schedule, default_anomaly_schedule());
  EXPECT_EQ(std::get<AnomalySchedule::IntervalSecs>(a.schedule.value).secs, 3600u);

  AnomalySpec b = parse_anomaly_spec_yaml(std::string(kAnomalyHead) +
                                          "window: 9223372036854775\n"
                                          "cool_off: 0\n"
                                          "detector: {kind: ewma, alpha: 0.3, sigma_threshold: .inf, min_count: 0}\n"
                                          "on_anomaly: {channel: ops, kind: notify}\n"
                                          "schedule: {kind: cron, expr: '0 * * * *'}\n");
  EXPECT_EQ(b.window.count(), 9223372036854775);
  const auto& ewma = std::get<DetectorKind::Ewma>(b.detector.value);
  EXPECT_EQ(ewma.alpha, 0.3);
  EXPECT_TRUE(std::isinf(ewma.sigma_threshold));
  EXPECT_EQ(b.on_anomaly, (anomaly::ActionRef{anomaly::ActionRef::Notify{"ops"}}));
  EXPECT_EQ(b.schedule, (AnomalySchedule{AnomalySchedule::Cron{"0 * * * *"}}));

  AnomalySpec c = parse_anomaly_spec_yaml(std::string(kAnomalyHead) +
                                          "window: -9223372036854775\ncool_off: 1\n"
                                          "detector: {kind: z_score, sigma_threshold: 2.5, min_count: 1}\n"
                                          "on_anomaly: {kind: webhook, route_id: r9}\n");
  EXPECT_EQ(c.window.count(), -9223372036854775);
  EXPECT_EQ(c.on_anomaly, (anomaly::ActionRef{anomaly::ActionRef::Webhook{"r9"}}));
}

TEST(AnomalyDocument, RefusesBadShapes) {
  const std::string head = kAnomalyHead;
  const std::string rest =
      "detector: {kind: z_score, sigma_threshold: 3, min_count: 1}\n"
      "cool_off: 60\n"
      "on_anomaly: {kind: notify, channel: c}\n";
  struct Case {
    const char* name;
    std::string text;
    const char* display;
  };
  const Case cases[] = {
      {"empty", "", "missing field `id`"},
      {"marker only", "---\n", "missing field `id` at line 2 column 1"},
      {"only id and query", head, "missing field `window` at line 1 column 1"},
      {"no cool_off or on_anomaly", head + "window: 1\ndetector: {kind: z_score, sigma_threshold: 3, min_count: 1}\n",
       "missing field `cool_off` at line 1 column 1"},
      {"window too large", head + "window: 9223372036854776\n" + rest,
       "window: invalid value: integer `9223372036854776`, expected whole seconds from -9223372036854775 to "
       "9223372036854775 at line 3 column 9"},
      {"window as float", head + "window: 3600.5\n" + rest,
       "window: invalid type: floating point `3600.5`, expected a signed 64-bit integer at line 3 column 9"},
      {"window quoted", head + "window: '3600'\n" + rest,
       "window: invalid type: string \"3600\", expected a signed 64-bit integer at line 3 column 9"},
      {"ewma without alpha", head + "window: 1\ncool_off: 1\non_anomaly: {kind: notify, channel: c}\n"
                                    "detector: {kind: ewma, sigma_threshold: 3, min_count: 1}\n",
       "missing field `alpha` at line 1 column 1"},
      {"ewma without alpha and min_count", head + "window: 1\ncool_off: 1\n"
                                                  "detector: {kind: ewma, sigma_threshold: 3}\n",
       "missing field `alpha` at line 1 column 1"},
      {"negative min_count", head + "window: 1\ndetector: {kind: z_score, sigma_threshold: 3, min_count: -1}\n",
       "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 1"},
      {"unknown action", head + "window: 1\ncool_off: 1\ndetector: {kind: z_score, sigma_threshold: 3, min_count: 1}\n"
                                "on_anomaly: {kind: email, to: x}\n",
       "on_anomaly.kind: unknown variant `email`, expected one of `wake_session`, `notify`, `webhook` at line 6 "
       "column 20"},
      {"wake_session without prompt", head + "window: 1\ncool_off: 1\n"
                                             "detector: {kind: z_score, sigma_threshold: 3, min_count: 1}\n"
                                             "on_anomaly: {kind: wake_session, session: s}\n",
       "missing field `prompt_template` at line 1 column 1"},
      {"a list of actions", head + "window: 1\ncool_off: 1\n"
                                   "detector: {kind: z_score, sigma_threshold: 3, min_count: 1}\n"
                                   "on_anomaly:\n  - {kind: notify, channel: a}\n  - {kind: webhook, route_id: b}\n",
       "on_anomaly[0]: invalid type: map, expected variant identifier at line 7 column 5"},
      {"detector as null", head + "window: 1\ndetector: ~\n",
       "detector: invalid type: unit value, expected internally tagged enum DetectorKind at line 4 column 11"},
      {"empty detector", head + "window: 1\ndetector:\n",
       "detector: invalid type: unit value, expected internally tagged enum DetectorKind at line 4 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_anomaly_spec_yaml(c.text); }), c.display);
  }
}

TEST(AnomalyDocument, ZScoreKeysAreIdentifiedByTheSharedTable) {
  EXPECT_EQ(identify_zscore_field("sigma_threshold"), 0u);
  EXPECT_EQ(identify_zscore_field("min_count"), 1u);
  EXPECT_EQ(identify_zscore_field("alpha"), kZScoreFieldIgnore);
  EXPECT_EQ(identify_zscore_field("Min_count"), kZScoreFieldIgnore);
  EXPECT_EQ(identify_zscore_field(""), kZScoreFieldIgnore);
}

// ---------------------------------------------------------------------------
// Evaluation case

TEST(EvalCaseDocument, ReadsAFullCase) {
  EvalCase ec = parse_eval_case_yaml(
      "id: 42\n"
      "description: ignored\n"
      "input_messages:\n"
      "  - &greet {role: user, content: hi, mood: ignored}\n"
      "  - *greet\n"
      "  - role: assistant\n"
      "    tool_calls:\n"
      "      - {id: c1, name: search, arguments_json: '{\"q\": 1}'}\n"
      "  - {role: tool, content: ~, tool_call_id: c1}\n"
      "  - {role: !system , tool_call_id: null}\n"
      "  - {role: user, tool_call_id: 'null'}\n"
      "mock_script:\n"
      "  turns:\n"
      "    -\n"
      "    - text: calling\n"
      "      tool_calls: [{id: t1, name: clock, arguments_json: '{}'}]\n"
      "assertions:\n"
      "  - {kind: final_message_contains, text: '42'}\n"
      "  - {pattern: '^ok', kind: final_message_regex}\n"
      "  - {kind: tool_invocation_count, tool_name: clock, expected: 0}\n"
      "  - kind: agent_event_sequence\n"
      "    expected: [{event_type: tool_call_started}, {event_type: whatever}]\n"
      "  - kind: tool_call_sequence\n"
      "    expected:\n"
      "      - {tool_name: clock}\n"
      "      - {tool_name: search, arguments_json_substring: '\"q\":1', note: x}\n"
      "tags: [smoke, 'fast']\n");
  EXPECT_EQ(ec.id, "42");
  ASSERT_EQ(ec.input_messages.size(), 6u);
  EXPECT_EQ(ec.input_messages[0], Message::user("hi"));
  EXPECT_EQ(ec.input_messages[1], ec.input_messages[0]);
  EXPECT_EQ(ec.input_messages[2], Message::assistant("", {ToolCall{"c1", "search", "{\"q\": 1}"}}));
  EXPECT_EQ(ec.input_messages[3], Message::tool("c1", "~"));
  EXPECT_EQ(ec.input_messages[4], Message::system(""));
  EXPECT_EQ(ec.input_messages[5].tool_call_id, "null");
  ASSERT_TRUE(ec.mock_script.has_value());
  EXPECT_EQ(ec.mock_script->turns,
            (std::vector<MockTurn>{{"", {}}, {"calling", {ToolCallSpec{"t1", "clock", "{}"}}}}));
  ASSERT_EQ(ec.assertions.size(), 5u);
  EXPECT_EQ(ec.assertions[0], (Assertion{Assertion::FinalMessageContains{"42"}}));
  EXPECT_EQ(ec.assertions[1], (Assertion{Assertion::FinalMessageRegex{"^ok"}}));
  EXPECT_EQ(ec.assertions[2], (Assertion{Assertion::ToolInvocationCount{"clock", 0}}));
  EXPECT_EQ(ec.assertions[3],
            (Assertion{Assertion::AgentEventSequence{{{"tool_call_started"}, {"whatever"}}}}));
  EXPECT_EQ(ec.assertions[4], (Assertion{Assertion::ToolCallSequence{
                                  {{"clock", ""}, {"search", std::string("\"q\":1")}}}}));
  EXPECT_EQ(ec.tags, (std::vector<std::string>{"smoke", "fast"}));
}

TEST(EvalCaseDocument, EmptyListsAndAbsentScriptAreAccepted) {
  for (const char* script : {"", "mock_script:\n", "mock_script: ~\n", "mock_script: null\n"}) {
    SCOPED_TRACE(script);
    EvalCase ec = parse_eval_case_yaml(std::string("id: c\ninput_messages: []\nassertions:\ntags:\n") + script);
    EXPECT_TRUE(ec.input_messages.empty());
    EXPECT_TRUE(ec.assertions.empty());
    EXPECT_TRUE(ec.tags.empty());
    EXPECT_EQ(ec.mock_script, std::nullopt);
  }
  EvalCase ec = parse_eval_case_yaml("id: c\ninput_messages: [{role: user}]\nassertions: []\n"
                                     "mock_script: {turns: []}\n");
  EXPECT_EQ(ec.input_messages[0], Message::user(""));
  ASSERT_TRUE(ec.mock_script.has_value());
  EXPECT_TRUE(ec.mock_script->turns.empty());
}

TEST(EvalCaseDocument, RefusesBadShapes) {
  struct Case {
    const char* name;
    std::string text;
    const char* display;
  };
  const std::string head = "id: c\ninput_messages: []\n";
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value"},
      {"comments only", "# nothing\n", "EOF while parsing a value"},
      {"document marker only", "---\n", "missing field `id` at line 2 column 1"},
      {"only an id", "id: c\n", "missing field `input_messages`"},
      {"no assertions", head, "missing field `assertions`"},
      {"root as text", "case\n", "invalid type: string \"case\", expected struct EvalCase"},
      // Missing and repeated fields are placed at their record's mapping,
      // and at the very start of the text not at all.
      {"id twice", "id: a\nid: b\n", "duplicate field `id`"},
      {"id twice, later", "\nid: a\ninput_messages: []\nid: b\n", "duplicate field `id` at line 2 column 1"},
      {"role twice", "id: c\ninput_messages:\n  - role: user\n    content: x\n    role: tool\nassertions: []\n",
       "input_messages[0]: duplicate field `role` at line 3 column 5"},
      {"turns twice", head + "assertions: []\nmock_script: {turns: [], turns: []}\n",
       "mock_script: duplicate field `turns` at line 4 column 14"},
      {"message without role", "id: c\ninput_messages:\n  - role: user\n  - content: hi\nassertions: []\n",
       "input_messages[1]: missing field `role` at line 4 column 5"},
      {"empty message", "id: c\ninput_messages:\n  -\nassertions: []\n",
       "input_messages[0]: missing field `role` at line 3 column 4"},
      {"capitalised role", "id: c\ninput_messages:\n  - role: user\n  - role: Assistant\nassertions: []\n",
       "input_messages[1].role: unknown variant `Assistant`, expected one of `system`, `user`, `assistant`, `tool` "
       "at line 4 column 11"},
      {"role as a mapping", "id: c\ninput_messages:\n  - role: {name: user}\nassertions: []\n",
       "input_messages[0].role: invalid type: map, expected a YAML tag starting with '!' at line 3 column 11"},
      {"empty tool call", "id: c\ninput_messages:\n  - role: assistant\n    tool_calls:\n      -\nassertions: []\n",
       "input_messages[0].tool_calls[0]: missing field `id` at line 5 column 8"},
      {"script without turns", head + "assertions: []\nmock_script: {}\n",
       "mock_script: missing field `turns` at line 4 column 14"},
      {"tags as null", head + "assertions: []\ntags: ~\n",
       "tags: invalid type: unit value, expected a sequence at line 4 column 7"},
      {"assertion without kind", head + "assertions:\n  - {text: x}\n",
       "assertions[0]: missing field `kind` at line 4 column 5"},
      {"unknown assertion kind", head + "assertions:\n  - {kind: final_message_equals, text: x}\n",
       "assertions[0].kind: unknown variant `final_message_equals`, expected one of `final_message_contains`, "
       "`final_message_regex`, `tool_invocation_count`, `agent_event_sequence`, `tool_call_sequence` at line 4 "
       "column 12"},
      {"plain number where text is needed", head + "assertions:\n  - {kind: final_message_contains, text: 42}\n",
       "assertions: invalid type: integer `42`, expected a string at line 4 column 3"},
      {"null where text is needed", head + "assertions:\n  - {kind: final_message_regex, pattern: ~}\n",
       "assertions: invalid type: unit value, expected a string at line 4 column 3"},
      {"negative count", head + "assertions:\n  - {kind: tool_invocation_count, tool_name: t, expected: -1}\n",
       "assertions: invalid value: integer `-1`, expected usize at line 4 column 3"},
      {"quoted count", head + "assertions:\n  - {kind: tool_invocation_count, tool_name: t, expected: '2'}\n",
       "assertions: invalid type: string \"2\", expected usize at line 4 column 3"},
      {"missing variant field", head + "assertions:\n  - {kind: tool_invocation_count, expected: 2}\n",
       "assertions: missing field `tool_name` at line 4 column 3"},
      {"repeated variant field", head + "assertions:\n  - {kind: final_message_contains, text: a, text: b}\n",
       "assertions: duplicate field `text` at line 4 column 3"},
      {"pattern without tool name", head + "assertions:\n  - kind: tool_call_sequence\n    expected: [{x: 1}]\n",
       "assertions: missing field `tool_name` at line 4 column 3"},
      {"pattern list as a mapping", head + "assertions:\n  - kind: agent_event_sequence\n    expected: {a: 1}\n",
       "assertions: invalid type: map, expected a sequence at line 4 column 3"},
      {"pattern as text", head + "assertions:\n  - kind: agent_event_sequence\n    expected: [done]\n",
       "assertions: invalid type: string \"done\", expected struct AgentEventPattern at line 4 column 3"},
      {"syntax error after the last field", head + "assertions: []\ntags: [a\n", nullptr},
      {"second document", head + "assertions: []\n---\nid: d\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = error_of([&] { parse_eval_case_yaml(c.text); });
    if (c.display) {
      EXPECT_EQ(err, c.display);
    } else {
      EXPECT_NE(err, "<no error>");
    }
  }
}

// Assertions are buffered with every scalar typed by how it is written, then
// matched field by field; the second stage's faults are placed at the list.
TEST(EvalCaseDocument, AssertionEdges) {
  const std::string head = "id: c\ninput_messages: []\nassertions:\n  - ";
  struct Case {
    const char* item;
    const char* display;  // nullptr: accepted
  };
  const Case cases[] = {
      {"[final_message_contains, hi]", nullptr},
      {"{kind: final_message_contains, 0: hi}", nullptr},
      {"{kind: final_message_contains, 7: ignored, other: [1, {a: b}], text: hi}", nullptr},
      {"{kind: !check final_message_contains, text: hi}", nullptr},
      {"{kind: final_message_contains, text: 1e400}", nullptr},
      {"{kind: final_message_contains, text: inf}", nullptr},
      {"{kind: tool_invocation_count, tool_name: t, expected: -0}", nullptr},
      {"{kind: tool_invocation_count, tool_name: t, expected: !!int \"3\"}", nullptr},
      {"{kind: tool_invocation_count, tool_name: t, expected: 0x10}", nullptr},
      {"{kind: tool_call_sequence, expected: [[read_file]]}", nullptr},
      {"{kind: agent_event_sequence, expected: [[done], {event_type: error}]}", nullptr},
      {"{kind: Final_Message_Contains, text: x}",
       "assertions[0].kind: unknown variant `Final_Message_Contains`, expected one of `final_message_contains`, "
       "`final_message_regex`, `tool_invocation_count`, `agent_event_sequence`, `tool_call_sequence` at line 4 "
       "column 12"},
      {"[Final]", "assertions[0][0]: unknown variant `Final`, expected one of `final_message_contains`, "
                  "`final_message_regex`, `tool_invocation_count`, `agent_event_sequence`, `tool_call_sequence` at "
                  "line 4 column 6"},
      {"[]", "assertions[0]: missing field `kind` at line 4 column 5"},
      {"{kind: [a]}", "assertions[0].kind: invalid type: sequence, expected variant identifier at line 4 column 12"},
      {"{kind: final_message_contains, kind: x}", "assertions[0]: duplicate field `kind` at line 4 column 5"},
      {"!check {kind: final_message_contains, text: x}",
       "assertions[0]: invalid type: enum, expected internally tagged enum Assertion at line 4 column 5"},
      {"final_message_contains",
       "assertions[0]: invalid type: string \"final_message_contains\", expected internally tagged enum Assertion at "
       "line 4 column 5"},
      {"[final_message_contains]",
       "assertions: invalid length 0, expected struct variant Assertion::FinalMessageContains with 1 element at line "
       "4 column 3"},
      {"[tool_invocation_count, t]",
       "assertions: invalid length 1, expected struct variant Assertion::ToolInvocationCount with 2 elements at line "
       "4 column 3"},
      {"[final_message_contains, a, b]", "assertions: invalid length 2, expected 1 element in sequence at line 4 column 3"},
      {"{kind: final_message_contains, ~: x}",
       "assertions: invalid type: unit value, expected field identifier at line 4 column 3"},
      {"{kind: final_message_contains, true: x}",
       "assertions: invalid type: boolean `true`, expected field identifier at line 4 column 3"},
      {"{kind: final_message_contains, -1: x}",
       "assertions: invalid type: integer `-1`, expected field identifier at line 4 column 3"},
      {"{kind: final_message_contains, 1.5: x}",
       "assertions: invalid type: floating point `1.5`, expected field identifier at line 4 column 3"},
      {"{kind: final_message_contains, text: .inf}",
       "assertions: invalid type: floating point `inf`, expected a string at line 4 column 3"},
      {"{kind: final_message_contains, 0: a, text: b}", "assertions: duplicate field `text` at line 4 column 3"},
      {"{kind: final_message_contains, text: a, !x k: v}",
       "assertions[0]: untagged and internally tagged enums do not support enum input at line 4 column 45"},
      {"{kind: final_message_contains, text: !x v}",
       "assertions[0].text: untagged and internally tagged enums do not support enum input at line 4 column 42"},
      {"{kind: tool_invocation_count, tool_name: t, expected: 18446744073709551616}",
       "assertions[0].expected: invalid type: integer `18446744073709551616` as u128, expected any value at line 4 "
       "column 59"},
      {"{kind: tool_invocation_count, tool_name: t, 18446744073709551616: 1}",
       "assertions[0]: invalid type: integer `18446744073709551616` as u128, expected a type tag `kind` or any other "
       "value at line 4 column 49"},
      {"{kind: tool_invocation_count, tool_name: t, expected: !!int 007}",
       "assertions[0].expected: invalid value: string \"007\", expected an integer at line 4 column 59"},
      {"{kind: tool_invocation_count, tool_name: t, expected: 1.5}",
       "assertions: invalid type: floating point `1.5`, expected usize at line 4 column 3"},
      {"{kind: tool_invocation_count, expected: 1}", "assertions: missing field `tool_name` at line 4 column 3"},
      {"{kind: tool_call_sequence, expected: [[]]}",
       "assertions: invalid length 0, expected struct ToolCallPattern with 2 elements at line 4 column 3"},
      {"{kind: tool_call_sequence, expected: [[a, b, c]]}",
       "assertions: invalid length 3, expected 2 elements in sequence at line 4 column 3"},
      {"{kind: agent_event_sequence, expected: [[]]}",
       "assertions: invalid length 0, expected struct AgentEventPattern with 1 element at line 4 column 3"},
      {"{kind: tool_call_sequence, expected: [{tool_name: a, arguments_json_substring: ~}]}",
       "assertions: invalid type: unit value, expected a string at line 4 column 3"},
      {"{kind: tool_call_sequence, expected: [done]}",
       "assertions: invalid type: string \"done\", expected struct ToolCallPattern at line 4 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::string err = error_of([&] { parse_eval_case_yaml(head + c.item + "\n"); });
    EXPECT_EQ(err, c.display ? c.display : "<no error>");
  }

  // What the accepted forms read as.
  auto only = [&](const std::string& item) { return parse_eval_case_yaml(head + item + "\n").assertions.at(0); };
  EXPECT_EQ(only("{kind: final_message_contains, 0: hi}"), Assertion{Assertion::FinalMessageContains{"hi"}});
  EXPECT_EQ(only("{kind: final_message_contains, text: 1e400}"), Assertion{Assertion::FinalMessageContains{"1e400"}});
  EXPECT_EQ(only("{kind: tool_invocation_count, tool_name: t, expected: -0}"),
            (Assertion{Assertion::ToolInvocationCount{"t", 0}}));
  EXPECT_EQ(only("{kind: tool_invocation_count, tool_name: t, expected: !!int \"3\"}"),
            (Assertion{Assertion::ToolInvocationCount{"t", 3}}));
  auto calls = std::get<Assertion::ToolCallSequence>(only("{kind: tool_call_sequence, expected: [[read_file]]}").value);
  ASSERT_EQ(calls.expected.size(), 1u);
  EXPECT_EQ(calls.expected[0].tool_name, "read_file");
  EXPECT_EQ(calls.expected[0].arguments_json_substring, "");
  EXPECT_EQ(error_of([&] { parse_eval_case_yaml(head.substr(0, head.size() - 5) + " ~\n"); }),
            "assertions: invalid type: unit value, expected a sequence at line 3 column 13");
  EXPECT_TRUE(parse_eval_case_yaml(head.substr(0, head.size() - 5) + "\n").assertions.empty());
}

TEST(EvalCaseDocument, WhichFaultWins) {
  const std::string valid = "id: c\ninput_messages: []\nassertions: []\n";
  // A second document, even a valid one.
  EXPECT_EQ(error_of([&] { parse_eval_case_yaml(valid + "---\n" + valid); }),
            "deserializing from YAML containing more than one document is not supported");
  // A syntax error after a complete case is the parser's.
  std::string syntax = error_of([&] { parse_eval_case_yaml(valid + "tags: [a\n"); });
  EXPECT_EQ(syntax.find("missing field"), std::string::npos) << syntax;
  EXPECT_NE(syntax, "<no error>");
  // A case that fails before the text breaks off reports its own fault.
  EXPECT_EQ(error_of([&] {
              parse_eval_case_yaml("id: c\ninput_messages:\n  - role: User\nassertions: []\ntags: [a\n");
            }),
            "input_messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` "
            "at line 3 column 11");
  // A fault only found where the broken text is closed is the syntax error.
  std::string late = error_of([&] { parse_eval_case_yaml("id: c\ninput_messages: [\n"); });
  EXPECT_EQ(late.find("missing field"), std::string::npos) << late;
}

TEST(EvalCaseDocument, NestingBudgetCoversBufferedAssertions) {
  // Root, assertions list and the assertion spend three levels; an ignored
  // key's value inside an assertion is buffered and spends the rest.
  auto text = [](size_t levels) {
    return "id: c\ninput_messages: []\nassertions:\n  - kind: final_message_contains\n    text: x\n    extra: " +
           std::string(levels, '[') + std::string(levels, ']') + "\n";
  };
  EXPECT_NO_THROW(parse_eval_case_yaml(text(125)));
  std::string err = error_of([&] { parse_eval_case_yaml(text(126)); });
  EXPECT_NE(err.find("recursion limit exceeded"), std::string::npos) << err;
}

TEST(EvalCaseDocument, AliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string name(1, c);
    text += name + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) text += (i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  text += "id: c\ninput_messages: []\nassertions:\n  - {kind: final_message_contains, text: x, bomb: *j}\n";
  std::string err = error_of([&] { parse_eval_case_yaml(text); });
  EXPECT_NE(err.find("repetition limit exceeded"), std::string::npos) << err;
}

TEST(EvalCaseDocument, FieldIdentifiersAreExact) {
  const char* names[] = {"id", "input_messages", "mock_script", "assertions", "tags"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(identify_eval_case_field(names[i]), i);
  EXPECT_EQ(identify_eval_case_field("ID"), std::nullopt);
  EXPECT_EQ(identify_eval_case_field("description"), std::nullopt);
  EXPECT_EQ(identify_tool_call_pattern_field("tool_name"), 0u);
  EXPECT_EQ(identify_tool_call_pattern_field("arguments_json_substring"), 1u);
  EXPECT_EQ(identify_tool_call_pattern_field("arguments_json"), std::nullopt);
}

TEST(EvalLoadErrorTest, DisplayDiagnosticAndNoRepeatedCause) {
  auto io = EvalLoadError::io("suite/a.eval.yaml", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_STREQ(io.what(), "io error reading suite/a.eval.yaml: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(), "Io { path: \"suite/a.eval.yaml\", source: Os { code: 2, message: \"No such file or "
                        "directory\" } }");
  // The source is in the text already: a printed chain shows it once.
  EXPECT_EQ(error_chain(io), std::vector<std::string>{io.what()});
  EXPECT_EQ(io.io_error(), std::errc::no_such_file_or_directory);

  auto utf8 = EvalLoadError::io("b.eval.yaml", std::string("stream did not contain valid UTF-8"));
  EXPECT_STREQ(utf8.what(), "io error reading b.eval.yaml: stream did not contain valid UTF-8");

  SpecReadError reader(SpecReadError::Kind::Data, "missing field `id`");
  auto yaml = EvalLoadError::yaml("dir/c.eval.yaml", reader);
  EXPECT_STREQ(yaml.what(), "yaml parse error in dir/c.eval.yaml: missing field `id`");
  EXPECT_EQ(yaml.debug(), "Yaml { path: \"dir/c.eval.yaml\", source: Error { message: \"missing field `id`\" } }");
  EXPECT_EQ(error_chain(yaml), std::vector<std::string>{yaml.what()});
  ASSERT_TRUE(yaml.yaml_error());
  EXPECT_EQ(yaml.yaml_error()->message(), "missing field `id`");

  auto empty = EvalLoadError::empty_dir(std::string("suites/\xff"));
  EXPECT_STREQ(empty.what(), "no .eval.yaml files found under suites/\xEF\xBF\xBD");
  EXPECT_EQ(empty.debug(), "EmptyDir { path: \"suites/\xEF\xBF\xBD\" }");
  EXPECT_FALSE(empty.cause());
}

}  // namespace
}  // namespace kestrune::types

namespace kestrune::types {
namespace {

TEST(AudienceRoleTest, ReadsNamesAndIndexes) {
  EXPECT_EQ(audience_role_from_json(parse_json(R"("assistant")")), AudienceRole::Assistant);
  EXPECT_EQ(audience_role_from_json(parse_json(R"("user")")), AudienceRole::User);
  EXPECT_EQ(audience_role_from_json(parse_json("0")), AudienceRole::Assistant);
  EXPECT_EQ(audience_role_from_json(parse_json("1")), AudienceRole::User);
  EXPECT_EQ(to_string(AudienceRole::User), "user");
  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"("User")", "unknown variant `User`, expected `assistant` or `user`"},
      {"2", "invalid value: integer `2`, expected a role index, 0 or 1"},
      {"-1", "invalid value: integer `-1`, expected a role index, 0 or 1"},
      {R"({"user":null})", "invalid type: map, expected a role name or index"},
      {"1.0", "invalid type: floating point `1.0`, expected a role name or index"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    try {
      audience_role_from_json(parse_json(b.json));
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

}  // namespace
}  // namespace kestrune::types
