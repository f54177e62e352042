// POST /v1/experts/suggest over the SQLite persona and team stores: scores,
// order, entry form, the refusals and a failing team store.
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/services/expert_suggestion.h"
#include "api_fixture.h"
#include "personas/sqlite_store.h"
#include "repositories/store_and_lock_probe.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::json_request;
using testing_web::run;
using types::Json;

namespace expert_suggestion_test {

// Lists nothing but failures; every other call goes to the real store.
class FailingTeamList final : public personas::TeamRepository {
 public:
  // Holds the real SQLite team store so every method except list still reads and writes the teams
  // the test created.
  explicit FailingTeamList(std::shared_ptr<personas::TeamRepository> inner) : inner_(std::move(inner)) {}
  // Throws a database error in place of a list; the co_return makes this function a coroutine, so
  // the throw happens inside the coroutine body rather than before a task exists.
  async::Task<std::vector<personas::Team>> list() override {
    throw personas::PersonaError::database("disk I/O error");
    co_return std::vector<personas::Team>{};
  }
  async::Task<personas::Team> get(personas::Uuid id) override { return inner_->get(id); }
  async::Task<personas::Team> create(personas::CreateTeamRequest r) override { return inner_->create(std::move(r)); }
  async::Task<personas::Team> update(personas::Uuid id, personas::UpdateTeamRequest p) override {
    return inner_->update(id, std::move(p));
  }
  async::Task<void> archive(personas::Uuid id) override { return inner_->archive(id); }
  async::Task<personas::SessionTeam> attach_to_session(std::string s, personas::Uuid id) override {
    return inner_->attach_to_session(std::move(s), id);
  }
  async::Task<void> detach_from_session(std::string s) override { return inner_->detach_from_session(std::move(s)); }
  async::Task<std::optional<personas::Team>> team_for_session(std::string s) override {
    return inner_->team_for_session(std::move(s));
  }

 private:
  std::shared_ptr<personas::TeamRepository> inner_;
};

// db is declared first so its pool exists when the two repositories below are built from it; both
// share that one migrated database, and the constructor puts them into state in place of the test
// defaults.
struct SuggestApi {
  storage::testing::MigratedStore db;
  api::AppState state = testing_api::test_state();
  std::shared_ptr<personas::SqlitePersonaRepository> personas =
      std::make_shared<personas::SqlitePersonaRepository>(db.pool());
  std::shared_ptr<personas::SqliteTeamRepository> teams = std::make_shared<personas::SqliteTeamRepository>(db.pool());

  SuggestApi() {
    state.personas = personas;
    state.teams = teams;
  }
  // Creates a persona with the given name and prompt, leaving the request's other three fields
  // empty.
  personas::Persona persona(std::string name, std::string prompt = "") {
    return run(personas->create({std::move(name), std::move(prompt), {}, {}, {}}));
  }
  // The first member becomes the lead, so members must not be empty; member ids are kept in the
  // order given.
  personas::Team team(std::string name, std::string description, const std::vector<personas::Persona>& members) {
    personas::CreateTeamRequest r;
    r.name = std::move(name);
    r.description = std::move(description);
    for (const auto& m : members) r.member_persona_ids.push_back(m.id);
    r.lead_persona_id = r.member_persona_ids.front();
    return run(teams->create(std::move(r)));
  }
  // Builds a new router from state on every call, so a change to state, such as a reset
  // repository, is seen by the next request; the call's error logs go into a capture.
  web::Response suggest(const std::string& goal) {
    testing_web::LogCapture quiet("error");
    web::Router router = api::build_api_router(state);
    return run(router.handle(json_request("POST", "/v1/experts/suggest", types::to_json_text(Json{{"goal", goal}}))));
  }
  // "kind:name:score" per entry.
  std::vector<std::string> ranked(const std::string& goal) {
    web::Response r = suggest(goal);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const Json body = types::parse_json(r.body);
    // Entries are read in the order the answer gives them, so the returned vector pins the ranking
    // as well as each score.
    for (const Json& e : body["suggestions"]) {
      out.push_back(e["kind"].get<std::string>() + ":" + e["name"].get<std::string>() + ":" +
                    std::to_string(e["score"].get<uint64_t>()));
    }
    return out;
  }
};

// The expected list shows matches adding up: persona kubernetes (name and prompt) and team Ops
// kubernetes (name and description) score 3, team kubernetes (name only) scores 2, and a match
// only in a prompt or through a member's name scores 1; Poet and ops share no word with the goal.
TEST(ExpertSuggestion, ScoresAndOrder) {
  SuggestApi api;
  personas::Persona k8s = api.persona("kubernetes", "You run kubernetes clusters.");
  api.persona("Writer", "You help with kubernetes docs and docs.");
  api.persona("writer", "kubernetes");
  api.persona("Poet", "verse only");
  // Archived after creation, so this persona never appears, either alone or through the crew team,
  // even though it matches.
  personas::Persona archived = api.persona("kubernetes old", "kubernetes");
  run(api.personas->archive(archived.id));
  personas::Persona ops = api.persona("ops");
  // Suggested through a member's name only; an archived member adds nothing.
  api.team("crew", "", {ops, k8s, archived});
  api.team("kubernetes", "", {ops});
  api.team("Ops kubernetes", "kubernetes platform", {ops});

  // Ties at 3 and at 1 must come in exactly this order.
  EXPECT_EQ(api.ranked("Kubernetes, kubernetes!"),
            (std::vector<std::string>{"team:Ops kubernetes:3", "persona:kubernetes:3", "team:kubernetes:2",
                                      "persona:Writer:1", "team:crew:1", "persona:writer:1"}));
  // A goal that matches nothing still answers 200, with an empty list.
  EXPECT_EQ(api.ranked("haiku"), std::vector<std::string>{});

  web::Response r = api.suggest("verse");
  const Json body = types::parse_json(r.body);
  Json first = body["suggestions"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Checks the order of an entry's keys as well as the keys themselves; for a persona the
  // description is empty even though Poet has a prompt, and the lead is the persona itself.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "name", "description", "score", "lead_persona_id"}));
  EXPECT_EQ(first["kind"], "persona");
  EXPECT_EQ(first["description"], "");
  EXPECT_EQ(first["lead_persona_id"], first["id"]);
}

TEST(ExpertSuggestion, RefusalsAndAFailingTeamStore) {
  SuggestApi api;
  api.persona("ops", "");
  api.team("ops crew", "", {api.persona("helper")});
  // Whitespace, punctuation alone and a lone CJK character are all refused with the same
  // blank-goal message.
  for (const std::string goal : {"   ", "?!", "数"}) {
    web::Response r = api.suggest(goal);
    EXPECT_EQ(r.status, 400) << goal;
    EXPECT_EQ(types::parse_json(r.body)["message"], "bad request: goal must not be blank");
  }

  // Swapping the team store on state takes effect because the router is built again below; the
  // persona match still comes back with status 200.
  api.state.teams = std::make_shared<FailingTeamList>(api.teams);
  testing_web::LogCapture log("error");
  web::Router router = api::build_api_router(api.state);
  web::Response r = run(router.handle(json_request("POST", "/v1/experts/suggest", R"({"goal":"ops"})")));
  EXPECT_EQ(r.status, 200);
  // Only persona ops is listed: the failing team list drops every team, ops crew included, and the
  // failure is logged once.
  EXPECT_EQ(types::parse_json(r.body)["suggestions"].size(), 1u);
  EXPECT_EQ(log.count("experts: team list failed"), 1u);

  // With no persona repository even a blank goal gets 503, so the configuration check comes before
  // the goal is validated.
  api.state.personas.reset();
  web::Response none = api.suggest("  ");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(types::parse_json(none.body)["message"], "service unavailable: personas repository not configured");
}

}  // namespace expert_suggestion_test
