// The persona and team routes over the SQLite stores of a migrated store:
// response forms, the patch states, error answers, the team routes' member
// check, session attachment and audit entries, and the order of refusals
// (extractors before the 503 of a missing store).
#include <gtest/gtest.h>

#include "api/app_state.h"
#include "api/routes.h"
#include "api_fixture.h"
#include "personas/sqlite_store.h"
#include "repositories/store_and_lock_probe.h"
#include "turn_fixture.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

namespace persona_routes_test {

class PersonaApi {
 public:
  explicit PersonaApi(bool with_personas = true, bool with_teams = true) : state_(testing_api::test_state()) {
    if (with_personas) state_.personas = std::make_shared<personas::SqlitePersonaRepository>(db_.pool());
    if (with_teams) state_.teams = std::make_shared<personas::SqliteTeamRepository>(db_.pool());
    state_.audit = audit;
    testing_web::LogCapture quiet("error");
    router_.emplace(api::build_api_router(state_));
  }

  web::Response send(web::Request request) { return run(router_->handle(std::move(request))); }
  web::Response get(const std::string& target) { return send(make_request("GET", target)); }
  web::Response del(const std::string& target) { return send(make_request("DELETE", target)); }
  web::Response json(const std::string& method, const std::string& target, const std::string& body) {
    return send(json_request(method, target, body));
  }
  Json created(const std::string& target, const std::string& body) {
    auto r = json("POST", target, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return types::parse_json(r.body);
  }
  std::string persona(const std::string& name) {
    return created("/v1/personas", R"({"name":")" + name + R"("})")["id"].get<std::string>();
  }
  std::string team(const std::string& name, const std::string& lead, const std::vector<std::string>& members) {
    Json body = {{"name", name}, {"lead_persona_id", lead}, {"member_persona_ids", members}};
    return created("/v1/teams", types::to_json_text(body))["id"].get<std::string>();
  }
  int64_t count(const std::string& sql) const { return db_.count(sql); }

  std::shared_ptr<testing_api::RecordingSink> audit = std::make_shared<testing_api::RecordingSink>();

 private:
  storage::testing::MigratedStore db_;
  api::AppState state_;
  std::optional<web::Router> router_;
};

Json body_of(const web::Response& r) { return types::parse_json(r.body); }

std::string message_of(const web::Response& r) {
  if (testing_web::header(r, "content-type") != "application/json") return r.body;
  return body_of(r).value("message", r.body);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

constexpr const char* kUnknown = "00000000-0000-4000-8000-0000000000ff";

TEST(PersonaRoutes, CreateAnswersTheDefaultsInKeyOrder) {
  PersonaApi api;
  EXPECT_EQ(api.get("/v1/personas").body, "[]");
  auto r = api.json("POST", "/v1/personas", R"({"name":"x","unknown":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(testing_web::header(r, "content-type"), "application/json");
  Json p = body_of(r);
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"id", "name", "system_prompt", "default_model", "tool_allowlist",
                                                   "escalation_tier", "created_at", "archived"}));
  EXPECT_EQ(p["system_prompt"], "");
  EXPECT_TRUE(p["default_model"].is_null());
  EXPECT_TRUE(p["tool_allowlist"].is_null());
  EXPECT_TRUE(p["escalation_tier"].is_null());
  EXPECT_EQ(p["archived"], false);
  EXPECT_EQ(p["created_at"].get<std::string>().back(), 'Z');

  Json none = api.created("/v1/personas", R"({"name":"y","tool_allowlist":[]})");
  EXPECT_EQ(none["tool_allowlist"], Json::array());
  EXPECT_EQ(api.get("/v1/personas/" + p["id"].get<std::string>()).body, r.body);

  struct Refused {
    std::string body;
    uint16_t status;
  };
  for (const auto& c : {Refused{R"({})", 422}, Refused{R"({"name":null})", 422},
                        Refused{R"({"name":"z","system_prompt":null})", 422}, Refused{R"({"name":)", 400},
                        Refused{R"({"name":"z","name":"w"})", 422}}) {
    EXPECT_EQ(api.json("POST", "/v1/personas", c.body).status, c.status) << c.body;
  }
}

TEST(PersonaRoutes, NamesClashOnlyAmongActivePersonas) {
  PersonaApi api;
  std::string id = api.persona("Analyst");
  auto clash = api.json("POST", "/v1/personas", R"({"name":"Analyst"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(message_of(clash), "conflict: duplicate persona name: UNIQUE constraint failed: personas.name");
  EXPECT_EQ(api.del("/v1/personas/" + id).status, 204);
  EXPECT_EQ(api.del("/v1/personas/" + id).status, 204);
  EXPECT_EQ(api.del(std::string("/v1/personas/") + kUnknown).status, 204);
  EXPECT_EQ(api.json("POST", "/v1/personas", R"({"name":"Analyst"})").status, 201);
  EXPECT_EQ(body_of(api.get("/v1/personas")).size(), 1u);
  EXPECT_EQ(body_of(api.get("/v1/personas/" + id))["archived"], true);
}

TEST(PersonaRoutes, PatchKeepsReplacesAndClearsTheAllowList) {
  PersonaApi api;
  Json p = api.created("/v1/personas",
                       R"({"name":"P","default_model":"m1","tool_allowlist":["read_file"],"escalation_tier":"t"})");
  std::string path = "/v1/personas/" + p["id"].get<std::string>();
  auto same = api.json("PATCH", path, "{}");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(body_of(same), p);

  struct Case {
    const char* patch;
    Json allowlist;
  };
  const Case cases[] = {
      {R"({"default_model":null,"name":"Q"})", Json::array({"read_file"})},
      {R"({"tool_allowlist":["a","b"]})", Json::array({"a", "b"})},
      {R"({"tool_allowlist":[]})", Json::array()},
      {R"({"tool_allowlist":null})", nullptr},
      {R"({"system_prompt":"s"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = api.json("PATCH", path, c.patch);
    ASSERT_EQ(r.status, 200) << c.patch << r.body;
    Json after = body_of(r);
    EXPECT_EQ(after["tool_allowlist"], c.allowlist) << c.patch;
    EXPECT_EQ(after["default_model"], "m1") << c.patch;
    EXPECT_EQ(after["escalation_tier"], "t") << c.patch;
  }
  auto unknown = api.json("PATCH", std::string("/v1/personas/") + kUnknown, "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), Json({{"code", "not_found"}, {"message", "not found"}}));
  EXPECT_EQ(api.get(std::string("/v1/personas/") + kUnknown).status, 404);
  EXPECT_EQ(api.get("/v1/personas/not-a-uuid").status, 400);
}

TEST(PersonaRoutes, SessionPersonaAttachReadAndDetach) {
  PersonaApi api;
  std::string a = api.persona("A");
  std::string old = api.persona("Old");
  api.del("/v1/personas/" + old);

  EXPECT_EQ(api.get("/v1/sessions/s1/persona").status, 204);
  auto attached = api.json("PUT", "/v1/sessions/s1/persona", R"({"persona_id":")" + a + R"("})");
  ASSERT_EQ(attached.status, 200) << attached.body;
  Json row = body_of(attached);
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"session_id", "persona_id", "attached_at"}));
  EXPECT_EQ(row["session_id"], "s1");
  EXPECT_EQ(row["persona_id"], a);

  auto refused = api.json("PUT", "/v1/sessions/s1/persona", R"({"persona_id":")" + old + R"("})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(message_of(refused), "unprocessable: persona is archived and cannot be attached");
  EXPECT_EQ(api.json("PUT", "/v1/sessions/s1/persona", std::string(R"({"persona_id":")") + kUnknown + R"("})").status,
            404);
  EXPECT_EQ(body_of(api.get("/v1/sessions/s1/persona"))["id"], a);

  api.del("/v1/personas/" + a);
  EXPECT_EQ(body_of(api.get("/v1/sessions/s1/persona"))["archived"], true);
  EXPECT_EQ(api.del("/v1/sessions/s1/persona").status, 204);
  EXPECT_EQ(api.del("/v1/sessions/s1/persona").status, 204);
  EXPECT_EQ(api.get("/v1/sessions/s1/persona").status, 204);
  EXPECT_TRUE(api.audit->entries().empty());
}

TEST(TeamRoutes, CreateChecksMembersAndAudits) {
  PersonaApi api;
  std::string a = api.persona("A");
  std::string b = api.persona("B");
  std::string c = api.persona("C");
  std::string gone = api.persona("Gone");
  api.del("/v1/personas/" + gone);

  auto r = api.json("POST", "/v1/teams",
                    R"({"name":"Core","lead_persona_id":")" + a + R"(","member_persona_ids":[")" + a + R"(",")" + b +
                        R"("],"extra":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  Json t = body_of(r);
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"id", "name", "description", "lead_persona_id", "member_persona_ids",
                                                   "recommended_pack_slugs", "glossary_md", "created_at", "archived"}));
  EXPECT_EQ(t["description"], "");
  EXPECT_EQ(t["member_persona_ids"], Json::array({a, b}));
  EXPECT_EQ(t["recommended_pack_slugs"], Json::array());
  EXPECT_TRUE(t["glossary_md"].is_null());
  EXPECT_EQ(t["archived"], false);
  auto entries = api.audit->entries("team.create");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].resource, "team:" + t["id"].get<std::string>());
  EXPECT_EQ(types::to_json_text(entries[0].details),
            R"({"name":"Core","lead_persona_id":")" + a + R"(","member_count":2})");

  struct Case {
    std::string lead;
    std::vector<std::string> members;
    uint16_t status;
    std::string message;
  };
  const Case cases[] = {
      {a, {a, gone, kUnknown}, 400, "bad request: member persona " + gone + " does not exist or is archived"},
      {a, {kUnknown, gone}, 400, std::string("bad request: member persona ") + kUnknown + " does not exist or is archived"},
      {c, {a, b}, 400, "bad request: the lead persona must be one of the team members"},
      {a, {a, a}, 400, "bad request: duplicate member persona: " + a},
      {a, {}, 400, "bad request: a team needs at least one member persona"},
  };
  for (const auto& k : cases) {
    Json body = {{"name", "Other"}, {"lead_persona_id", k.lead}, {"member_persona_ids", k.members}};
    auto refused = api.json("POST", "/v1/teams", types::to_json_text(body));
    EXPECT_EQ(refused.status, k.status) << k.message;
    EXPECT_EQ(message_of(refused), k.message);
  }
  auto clash = api.json("POST", "/v1/teams",
                        R"({"name":"Core","lead_persona_id":")" + a + R"(","member_persona_ids":[")" + a + R"("]})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(message_of(clash), "conflict: duplicate team name: UNIQUE constraint failed: expert_teams.name");
  for (const char* body : {R"({"name":"N","lead_persona_id":"x"})", R"({"name":"N","description":null})"}) {
    EXPECT_EQ(api.json("POST", "/v1/teams", body).status, 422) << body;
  }
  EXPECT_EQ(api.audit->entries("team.create").size(), 1u);
}

TEST(TeamRoutes, PatchArchiveAndTheirEntries) {
  PersonaApi api;
  std::string a = api.persona("A");
  std::string b = api.persona("B");
  std::string id = api.team("Core", a, {a, b});
  std::string path = "/v1/teams/" + id;

  auto same = api.json("PATCH", path, "{}");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(api.audit->entries("team.update").size(), 1u);
  EXPECT_EQ(body_of(api.json("PATCH", path, R"({"glossary_md":"- SLO"})"))["glossary_md"], "- SLO");
  EXPECT_EQ(body_of(api.json("PATCH", path, R"({"glossary_md":null})"))["glossary_md"], "- SLO");
  EXPECT_TRUE(body_of(api.json("PATCH", path, R"({"glossary_md":""})"))["glossary_md"].is_null());

  std::string c = api.persona("C");
  EXPECT_EQ(message_of(api.json("PATCH", path, R"({"lead_persona_id":")" + c + R"("})")),
            "bad request: the lead persona must be one of the team members");
  auto renamed = api.json("PATCH", path, R"({"name":"Renamed"})");
  EXPECT_EQ(types::to_json_text(api.audit->entries("team.update").back().details), R"({"name":"Renamed"})");
  (void)renamed;
  EXPECT_EQ(api.json("PATCH", std::string("/v1/teams/") + kUnknown, "{}").status, 404);
  EXPECT_EQ(message_of(api.json("PATCH", std::string("/v1/teams/") + kUnknown,
                                std::string(R"({"member_persona_ids":[")") + kUnknown + R"("]})")),
            std::string("bad request: member persona ") + kUnknown + " does not exist or is archived");

  EXPECT_EQ(api.del(std::string("/v1/teams/") + kUnknown).status, 404);
  EXPECT_EQ(api.del(path).status, 204);
  EXPECT_EQ(api.del(path).status, 204);
  auto archived = api.audit->entries("team.archive");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(types::to_json_text(archived[0].details), R"({"name":"Renamed"})");
  EXPECT_EQ(api.get("/v1/teams").body, "[]");
  EXPECT_EQ(body_of(api.get(path))["archived"], true);
}

TEST(TeamRoutes, AttachingATeamAttachesItsLead) {
  PersonaApi api;
  std::string p = api.persona("P");
  std::string lead = api.persona("Lead");
  std::string id = api.team("Core", lead, {lead});
  api.json("PUT", "/v1/sessions/s/persona", R"({"persona_id":")" + p + R"("})");

  auto r = api.json("PUT", "/v1/sessions/s/team", R"({"team_id":")" + id + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(body_of(r)), (std::vector<std::string>{"session_id", "team_id", "attached_at"}));
  EXPECT_EQ(body_of(api.get("/v1/sessions/s/persona"))["id"], lead);
  EXPECT_EQ(body_of(api.get("/v1/sessions/s/team"))["id"], id);
  auto attach = api.audit->entries("team.attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].resource, "team:" + id);
  EXPECT_EQ(types::to_json_text(attach[0].details), R"({"session_id":"s","lead_persona_id":")" + lead + R"("})");

  EXPECT_EQ(api.del("/v1/sessions/s/team").status, 204);
  EXPECT_EQ(api.get("/v1/sessions/s/team").status, 204);
  EXPECT_EQ(body_of(api.get("/v1/sessions/s/persona"))["id"], lead);
  EXPECT_EQ(api.del("/v1/sessions/s/team").status, 204);
  EXPECT_EQ(api.audit->entries("team.detach").size(), 1u);

  // An archived team is refused and nothing changes.
  std::string other = api.team("Other", p, {p});
  api.del("/v1/teams/" + other);
  auto refused = api.json("PUT", "/v1/sessions/s/team", R"({"team_id":")" + other + R"("})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(message_of(refused), "unprocessable: team is archived and cannot be attached");
  EXPECT_EQ(body_of(api.get("/v1/sessions/s/persona"))["id"], lead);
  EXPECT_EQ(api.get("/v1/sessions/s/team").status, 204);
  EXPECT_EQ(api.json("PUT", "/v1/sessions/s/team", std::string(R"({"team_id":")") + kUnknown + R"("})").status, 404);
}

TEST(TeamRoutes, MissingStoresAnswer503AfterTheExtractors) {
  struct Case {
    bool personas, teams;
    const char* method;
    std::string target;
    std::string body;  // "-" : no body; "!" : a body without a JSON type
    uint16_t status;
    std::string message;
  };
  const std::string p503 = "service unavailable: personas repository not configured";
  const std::string t503 = "service unavailable: teams repository not configured";
  const Case cases[] = {
      {false, true, "GET", "/v1/personas", "-", 503, p503},
      {false, true, "POST", "/v1/personas", R"({"name":"x"})", 503, p503},
      {false, true, "POST", "/v1/personas", "!", 415, ""},
      {false, true, "POST", "/v1/personas", "{", 400, ""},
      {false, true, "POST", "/v1/personas", "{}", 422, ""},
      {false, true, "GET", "/v1/personas/zz", "-", 400, ""},
      {false, true, "DELETE", "/v1/sessions/s/persona", "-", 503, p503},
      {false, true, "GET", "/v1/teams", "-", 200, ""},
      {false, true, "GET", "/v1/sessions/s/team", "-", 204, ""},
      {false, true, "POST", "/v1/teams", R"({"name":"n","lead_persona_id":")" + std::string(kUnknown) +
                                             R"(","member_persona_ids":[]})", 503, t503},
      {false, true, "PUT", "/v1/sessions/s/team", std::string(R"({"team_id":")") + kUnknown + R"("})", 503, t503},
      {true, false, "GET", "/v1/teams", "-", 503, t503},
      {true, false, "DELETE", std::string("/v1/teams/") + kUnknown, "-", 503, t503},
      {true, false, "PATCH", "/v1/teams/zz", "{}", 400, ""},
      {true, false, "PUT", "/v1/sessions/s/team", "{}", 422, ""},
      {true, false, "GET", "/v1/personas", "-", 200, ""},
  };
  for (const auto& c : cases) {
    PersonaApi api(c.personas, c.teams);
    web::Response r;
    if (c.body == "-") {
      r = api.send(make_request(c.method, c.target));
    } else if (c.body == "!") {
      r = api.send(make_request(c.method, c.target, {}, R"({"name":"x"})"));
    } else {
      r = api.json(c.method, c.target, c.body);
    }
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(r), c.message) << c.method << " " << c.target;
    }
  }
}

}  // namespace persona_routes_test
