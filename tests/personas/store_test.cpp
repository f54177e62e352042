// The persona and team stores on a migrated store: uniqueness among active
// rows, the allow-list's three states, attachments, the team member rules
// and the glossary cap, and rows written by other code (planted with the
// sqlite3 tool) read through the fallbacks.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "personas/sqlite_store.h"
#include "repositories/sqlite3_tool.h"
#include "repositories/store_and_lock_probe.h"
#include "types/ids.h"

namespace kestrune::personas {
namespace {

using storage::testing::MigratedStore;
using storage::testing::sqlite3_tool;
using Strings = std::vector<std::string>;

// Allocated once with new and never deleted, so one runtime serves every test and is not destroyed
// at process exit.
async::Runtime& test_runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 8});
  return *rt;
}

// Blocks on the shared runtime and returns the result; failure_of relies on a thrown PersonaError
// reaching its caller through this call.
template <typename T>
T run(asio::awaitable<T> work) {
  return test_runtime().run(std::move(work));
}

// The store error `work` ends with; fails the test when it succeeds.
template <typename T>
PersonaError failure_of(asio::awaitable<T> work) {
  // On success the test is marked failed and a placeholder Database error is returned, so the
  // caller's own checks still run.
  try {
    run(std::move(work));
  } catch (const PersonaError& e) {
    return e;
  }
  ADD_FAILURE() << "the operation succeeded";
  return PersonaError::database("no failure");
}

// A text that does not parse fails the test and yields the nil id.
Uuid uuid_of(std::string_view text) {
  std::string why;
  auto id = types::parse_uuid_text(text, why);
  EXPECT_TRUE(id) << why;
  return id.value_or(Uuid{});
}

// GoogleTest builds a new fixture for each test, so each test has its own migrated store, and both
// repositories share its pool.
class PersonaStoreTest : public ::testing::Test {
 protected:
  MigratedStore db;
  std::shared_ptr<PersonaRepository> personas = std::make_shared<SqlitePersonaRepository>(db.pool());
  std::shared_ptr<TeamRepository> teams = std::make_shared<SqliteTeamRepository>(db.pool());

  // The prompt is derived from the name, e.g. "prompt of Analyst". Leaving allowlist as nullopt
  // stores no list at all, which differs from an empty list.
  Persona persona(std::string name, std::optional<Strings> allowlist = std::nullopt) {
    CreatePersonaRequest r;
    r.name = std::move(name);
    r.system_prompt = "prompt of " + r.name;
    r.tool_allowlist = std::move(allowlist);
    return run(personas->create(std::move(r)));
  }
  CreateTeamRequest team_request(std::string name, const Uuid& lead, std::vector<Uuid> members) {
    CreateTeamRequest r;
    r.name = std::move(name);
    r.lead_persona_id = lead;
    r.member_persona_ids = std::move(members);
    return r;
  }
  std::vector<std::string> names(const std::vector<Persona>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
  }
};

// A new persona has none of its optional fields set. An id that names no persona gives NotFound.
TEST_F(PersonaStoreTest, CreateStoresTheDefaultsAndReadsBack) {
  Persona p = persona("Analyst");
  EXPECT_NE(p.id, Uuid{});
  EXPECT_EQ(p.system_prompt, "prompt of Analyst");
  EXPECT_FALSE(p.default_model);
  EXPECT_FALSE(p.tool_allowlist);
  EXPECT_FALSE(p.escalation_tier);
  EXPECT_FALSE(p.archived);
  Persona again = run(personas->get(p.id));
  EXPECT_EQ(again.name, "Analyst");
  EXPECT_EQ(again.created_at, p.created_at);
  EXPECT_EQ(failure_of(personas->get(uuid_of("00000000-0000-4000-8000-000000000001"))).kind(),
            PersonaError::Kind::NotFound);
}

// The duplicate message carries SQLite's constraint text. Archiving twice, or archiving an unknown
// id, still succeeds. Once the first "X" is archived the name is free again, and list() shows only
// the active row.
TEST_F(PersonaStoreTest, ActiveNamesAreUniqueAndArchivingFreesThem) {
  Persona first = persona("X");
  PersonaError clash = failure_of(personas->create(CreatePersonaRequest{"X", "", {}, {}, {}}));
  EXPECT_EQ(clash.kind(), PersonaError::Kind::Duplicate);
  EXPECT_EQ(std::string(clash.what()), "duplicate persona name: UNIQUE constraint failed: personas.name");

  run(personas->archive(first.id));
  run(personas->archive(first.id));  // again: still a success
  run(personas->archive(uuid_of("00000000-0000-4000-8000-000000000009")));
  Persona second = persona("X");
  auto listed = run(personas->list());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, second.id);
  EXPECT_TRUE(run(personas->get(first.id)).archived);

  // Teams likewise.
  CreateTeamRequest r = team_request("Core", second.id, {second.id});
  Team core = run(teams->create(r));
  EXPECT_EQ(failure_of(teams->create(r)).kind(), PersonaError::Kind::Duplicate);
  run(teams->archive(core.id));
  Team again = run(teams->create(r));
  auto team_list = run(teams->list());
  ASSERT_EQ(team_list.size(), 1u);
  EXPECT_EQ(team_list[0].id, again.id);
}

// The order is by byte, so capitals sort first: "Alpha", "Zulu", "alpha", "beta".
TEST_F(PersonaStoreTest, ListIsInByteOrderWithoutArchived) {
  for (const char* n : {"beta", "Zulu", "alpha", "Alpha"}) persona(n);
  Persona gone = persona("Archived one");
  run(personas->archive(gone.id));
  EXPECT_EQ(names(run(personas->list())), (Strings{"Alpha", "Zulu", "alpha", "beta"}));
}

// The cases run in turn on the same persona, so each starts from the previous case's result.
// "absent keeps null" only passes because "null clears" ran just before it. Replace with an empty
// list stores no tools, which differs from Clear's nullopt.
TEST_F(PersonaStoreTest, UpdateMergesAndTheAllowListHasThreeStates) {
  CreatePersonaRequest r{"P", "old", "model-a", Strings{"read_file"}, "tier-1"};
  Persona p = run(personas->create(r));

  struct Case {
    const char* what;
    UpdatePersonaRequest::Allowlist state;
    Strings list;
    std::optional<Strings> stored;
  };
  const Case cases[] = {
      {"absent keeps", UpdatePersonaRequest::Allowlist::Keep, {}, Strings{"read_file"}},
      {"a list replaces", UpdatePersonaRequest::Allowlist::Replace, {"a", "b"}, Strings{"a", "b"}},
      {"[] is no tools", UpdatePersonaRequest::Allowlist::Replace, {}, Strings{}},
      {"null clears", UpdatePersonaRequest::Allowlist::Clear, {}, std::nullopt},
      {"absent keeps null", UpdatePersonaRequest::Allowlist::Keep, {}, std::nullopt},
  };
  // Each patch touches only the allowlist, so the model, tier, prompt and creation time must come
  // through unchanged.
  for (const auto& c : cases) {
    UpdatePersonaRequest patch;
    patch.allowlist = c.state;
    patch.tool_allowlist = c.list;
    Persona after = run(personas->update(p.id, patch));
    EXPECT_EQ(after.tool_allowlist, c.stored) << c.what;
    EXPECT_EQ(after.default_model, std::optional<std::string>("model-a")) << c.what;
    EXPECT_EQ(after.escalation_tier, std::optional<std::string>("tier-1")) << c.what;
    EXPECT_EQ(after.system_prompt, "old") << c.what;
    EXPECT_EQ(after.created_at, p.created_at) << c.what;
  }
  UpdatePersonaRequest rename;
  rename.name = "Q";
  rename.default_model = "model-b";
  Persona renamed = run(personas->update(p.id, rename));
  EXPECT_EQ(renamed.name, "Q");
  EXPECT_EQ(renamed.default_model, std::optional<std::string>("model-b"));

  persona("Taken");
  UpdatePersonaRequest onto;
  onto.name = "Taken";
  // Renaming onto another active persona's name is a duplicate, just as creating one is.
  EXPECT_EQ(failure_of(personas->update(p.id, onto)).kind(), PersonaError::Kind::Duplicate);
  // Even an empty patch must find the row, so an unknown id gives NotFound.
  EXPECT_EQ(failure_of(personas->update(uuid_of("00000000-0000-4000-8000-000000000002"), {})).kind(),
            PersonaError::Kind::NotFound);
}

// A session holds one attachment, and attaching again replaces it. The refused and not-found
// attaches leave the earlier attachment in place. A persona archived after it was attached is
// still returned, flagged archived.
TEST_F(PersonaStoreTest, AttachReplacesRefusesArchivedAndSurvivesArchiving) {
  Persona a = persona("A");
  Persona b = persona("B");
  Persona old = persona("Old");
  run(personas->archive(old.id));

  SessionPersona first = run(personas->attach_to_session("s1", a.id));
  EXPECT_EQ(first.session_id, "s1");
  EXPECT_EQ(first.persona_id, a.id);

  PersonaError refused = failure_of(personas->attach_to_session("s1", old.id));
  EXPECT_EQ(refused.kind(), PersonaError::Kind::Archived);
  EXPECT_EQ(std::string(refused.what()), "persona is archived and cannot be attached to new sessions");
  EXPECT_EQ(run(personas->persona_for_session("s1"))->id, a.id);
  EXPECT_EQ(failure_of(personas->attach_to_session("s1", uuid_of("00000000-0000-4000-8000-000000000003"))).kind(),
            PersonaError::Kind::NotFound);

  SessionPersona second = run(personas->attach_to_session("s1", b.id));
  EXPECT_EQ(second.persona_id, b.id);
  // GE rather than GT, because two attachments can fall on the same clock reading.
  EXPECT_GE(second.attached_at, first.attached_at);
  EXPECT_EQ(db.count("SELECT count(*) FROM session_personas"), 1);

  run(personas->archive(b.id));
  auto still = run(personas->persona_for_session("s1"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->id, b.id);
  EXPECT_TRUE(still->archived);

  run(personas->detach_from_session("s1"));
  // Detaching twice succeeds, and so does reading a session that was never attached.
  run(personas->detach_from_session("s1"));
  EXPECT_FALSE(run(personas->persona_for_session("s1")));
  EXPECT_FALSE(run(personas->persona_for_session("never-attached")));
}

// The cases show the order of the checks. An empty member list is reported before an over-long
// glossary. A repeated member is named in the error. An id that names no persona passes the member
// rules and is refused by the database's foreign key. The count afterwards shows that no failed
// create wrote a row.
TEST_F(PersonaStoreTest, TeamMemberRulesAndTheGlossaryCap) {
  Uuid a = persona("A").id;
  Uuid b = persona("B").id;
  Uuid nobody = uuid_of("00000000-0000-4000-8000-0000000000aa");
  struct Case {
    const char* what;
    Uuid lead;
    std::vector<Uuid> members;
    std::optional<std::string> glossary;
    PersonaError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"repeat", a, {a, b, a}, std::nullopt, PersonaError::Kind::InvalidArgument,
       "invalid argument: duplicate member persona: " + uuid_text(a)},
      {"lead outside", a, {b}, std::nullopt, PersonaError::Kind::InvalidArgument,
       "invalid argument: the lead persona must be one of the team members"},
      {"empty wins over the glossary", a, {}, std::string(20000, 'g'), PersonaError::Kind::InvalidArgument,
       "invalid argument: a team needs at least one member persona"},
      {"glossary too long", a, {a}, std::string(16385, 'g'), PersonaError::Kind::InvalidArgument,
       "invalid argument: glossary_md is 16385 bytes; the maximum is 16384 bytes (16 KiB)"},
      {"lead names no persona", nobody, {nobody}, std::nullopt, PersonaError::Kind::ForeignKey,
       "foreign key violation: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    CreateTeamRequest r = team_request(c.what, c.lead, c.members);
    r.glossary_md = c.glossary;
    PersonaError e = failure_of(teams->create(r));
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    EXPECT_EQ(std::string(e.what()), c.message) << c.what;
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM expert_teams"), 0);

  struct Stored {
    const char* what;
    std::string glossary;
    std::optional<std::string> read;
  };
  // 16384 bytes is accepted, so the cap is inclusive. A blank glossary reads back as none; any
  // other text is kept as written, surrounding spaces included.
  const Stored stored[] = {
      {"exactly the cap", std::string(16384, 'g'), std::string(16384, 'g')},
      {"blanks", "   ", std::nullopt},
      {"spaces around text", "  SLO: objective \n", "  SLO: objective \n"},
  };
  for (const auto& s : stored) {
    CreateTeamRequest r = team_request(s.what, a, {b, a});
    r.glossary_md = s.glossary;
    Team t = run(teams->create(r));
    EXPECT_EQ(t.glossary_md, s.read) << s.what;
    EXPECT_EQ(run(teams->get(t.id)).glossary_md, s.read) << s.what;
    // Members keep the order they were given in, here b before a, even though a is the lead.
    EXPECT_EQ(t.member_persona_ids, (std::vector<Uuid>{b, a})) << s.what;
  }

  // The cap is checked before the row is read.
  UpdateTeamRequest long_patch;
  long_patch.glossary_md = std::string(20000, 'g');
  EXPECT_EQ(failure_of(teams->update(uuid_of("00000000-0000-4000-8000-0000000000bb"), long_patch)).kind(),
            PersonaError::Kind::InvalidArgument);
  EXPECT_EQ(failure_of(teams->update(uuid_of("00000000-0000-4000-8000-0000000000bb"), {})).kind(),
            PersonaError::Kind::NotFound);
}

TEST_F(PersonaStoreTest, TeamUpdateMergesAndRechecksTheMembers) {
  Uuid a = persona("A").id;
  Uuid b = persona("B").id;
  Uuid c = persona("C").id;
  CreateTeamRequest r = team_request("Core", a, {a, b});
  r.description = "the core";
  r.recommended_pack_slugs = {"ops"};
  r.glossary_md = "- SLO";
  Team t = run(teams->create(r));

  // An empty patch changes nothing.
  Team same = run(teams->update(t.id, {}));
  EXPECT_EQ(same.description, "the core");
  EXPECT_EQ(same.recommended_pack_slugs, Strings{"ops"});
  EXPECT_EQ(same.glossary_md, std::optional<std::string>("- SLO"));

  // A new lead alone is checked against the stored members, and c is not one of them.
  UpdateTeamRequest lead_only;
  lead_only.lead_persona_id = c;
  EXPECT_EQ(std::string(failure_of(teams->update(t.id, lead_only)).what()),
            "invalid argument: the lead persona must be one of the team members");

  // Given together with a new member list, the same lead is accepted. A glossary of only
  // whitespace clears the stored glossary.
  UpdateTeamRequest regroup;
  regroup.lead_persona_id = c;
  regroup.member_persona_ids = std::vector<Uuid>{c, a};
  regroup.glossary_md = " \n";
  Team after = run(teams->update(t.id, regroup));
  EXPECT_EQ(after.lead_persona_id, c);
  EXPECT_EQ(after.member_persona_ids, (std::vector<Uuid>{c, a}));
  EXPECT_FALSE(after.glossary_md);
  EXPECT_EQ(after.name, "Core");
  EXPECT_EQ(after.created_at, t.created_at);
}

// Attaching, refusing an archived team, keeping an attachment through archiving and detaching all
// follow the persona rules.
TEST_F(PersonaStoreTest, TeamAttachmentsBehaveLikePersonaAttachments) {
  Uuid a = persona("A").id;
  Team one = run(teams->create(team_request("One", a, {a})));
  Team two = run(teams->create(team_request("Two", a, {a})));
  EXPECT_EQ(run(teams->attach_to_session("s", one.id)).team_id, one.id);
  run(teams->archive(two.id));
  EXPECT_EQ(failure_of(teams->attach_to_session("s", two.id)).kind(), PersonaError::Kind::Archived);
  EXPECT_EQ(run(teams->team_for_session("s"))->id, one.id);
  run(teams->archive(one.id));
  EXPECT_TRUE(run(teams->team_for_session("s"))->archived);
  run(teams->detach_from_session("s"));
  EXPECT_FALSE(run(teams->team_for_session("s")));
}

// As the sqlite3 tool prints them, with fields joined by "|": an empty allowlist is stored as "[]"
// and an absent one as NULL. Timestamps end in "+00:00". archived is 0. A missing glossary is NULL
// and an empty pack list is "[]".
TEST_F(PersonaStoreTest, StoredFormsAsTheSqliteToolSeesThem) {
  Persona p = persona("Forms", Strings{});
  Persona open = persona("Open");
  Team t = run(teams->create(team_request("T", p.id, {p.id, open.id})));
  run(personas->attach_to_session("s", p.id));
  std::string out = sqlite3_tool(
      db.path(),
      "SELECT tool_allowlist, substr(created_at, -6), archived FROM personas WHERE name = 'Forms';\n"
      "SELECT tool_allowlist IS NULL FROM personas WHERE name = 'Open';\n"
      "SELECT member_persona_ids, recommended_pack_slugs, glossary_md IS NULL, substr(created_at, -6) "
      "FROM expert_teams;\n"
      "SELECT persona_id, substr(attached_at, -6) FROM session_personas;");
  EXPECT_EQ(out, "[]|+00:00|0\n1\n[\"" + uuid_text(p.id) + "\",\"" + uuid_text(open.id) + "\"]|[]|1|+00:00\n" +
                     uuid_text(p.id) + "|+00:00");
  (void)t;
}

// Rows are written behind the repository's back to test its fallbacks. Braced and urn: ids parse.
// A non-UUID id reads as nil. An allowlist of JSON null or a non-array reads as no tools. In a
// member list, one non-string element empties the whole list, while a string that is not a UUID is
// just dropped. NULL or unparsable pack slugs read as empty.
TEST_F(PersonaStoreTest, PlantedRowsReadThroughTheFallbacks) {
  Uuid lead = persona("Lead").id;
  const std::string lead_text = uuid_text(lead);
  sqlite3_tool(db.path(),
               "INSERT INTO personas (id, name, tool_allowlist) VALUES ('not-a-uuid', 'Planted', '{\"x\":1}');\n"
               "INSERT INTO personas (id, name, tool_allowlist) VALUES "
               "('{6F9619FF-8B86-4011-B42D-00C04FC964FF}', 'Braced', 'null');\n"
               "INSERT INTO personas (id, name, created_at, tool_allowlist) VALUES "
               "('urn:uuid:0000000000004000800000000000000c', 'Urn', '2026-06-10T08:15:30Z', '[\"a\",\"b\"]');\n"
               "INSERT INTO expert_teams (id, name, lead_persona_id, member_persona_ids, recommended_pack_slugs) "
               "VALUES ('e1', 'Planted team', '" +
                   lead_text + "', '[\"" + lead_text + "\", \"nope\", 7]', NULL);\n"
                               "INSERT INTO expert_teams (id, name, lead_persona_id, member_persona_ids, "
                               "recommended_pack_slugs) VALUES ('e2', 'Strings team', '" +
                   lead_text + "', '[\"" + lead_text + "\", \"nope\"]', 'broken');");

  auto listed = run(personas->list());
  // Listing is by name in byte order, so the planted rows interleave with "Lead".
  ASSERT_EQ(names(listed), (Strings{"Braced", "Lead", "Planted", "Urn"}));
  EXPECT_EQ(listed[0].id, uuid_of("6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  EXPECT_EQ(listed[0].tool_allowlist, Strings{});  // JSON null: no tools
  EXPECT_EQ(listed[2].id, Uuid{});                 // not a UUID: nil
  EXPECT_EQ(listed[2].tool_allowlist, Strings{});  // not an array: no tools
  EXPECT_EQ(listed[3].id, uuid_of("00000000-0000-4000-8000-00000000000c"));
  EXPECT_EQ(listed[3].tool_allowlist, (Strings{"a", "b"}));
  EXPECT_EQ(listed[3].created_at, types::parse_rfc3339("2026-06-10T08:15:30Z"));
  // The planted "Planted" row took the column's default timestamp, which must still parse to a
  // time after the epoch.
  EXPECT_EQ(listed[2].created_at.unix_seconds() > 0, true);  // the column default's "Z" form

  auto team_list = run(teams->list());
  // Teams list by name, so e1 ("Planted team") comes before e2 ("Strings team").
  ASSERT_EQ(team_list.size(), 2u);
  EXPECT_EQ(team_list[0].id, Uuid{});
  EXPECT_EQ(team_list[0].member_persona_ids, std::vector<Uuid>{});  // an element not a string: the whole list
  EXPECT_EQ(team_list[0].recommended_pack_slugs, Strings{});        // NULL
  EXPECT_EQ(team_list[1].member_persona_ids, std::vector<Uuid>{lead});  // "nope" dropped
  EXPECT_EQ(team_list[1].recommended_pack_slugs, Strings{});            // damaged
}

// The SQLite extended codes for UNIQUE (2067) and PRIMARY KEY (1555) both map to Duplicate, with
// the same "duplicate persona name" prefix even for the id key. FOREIGN KEY (787) maps to
// ForeignKey. Any other error, including a pool timeout, becomes Database with the error's display
// text.
TEST(PersonaErrorFromDb, ExtendedCodesChooseTheVariant) {
  struct Case {
    storage::DbError error;
    PersonaError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {storage::DbError::sqlite(2067, "UNIQUE constraint failed: personas.name"), PersonaError::Kind::Duplicate,
       "duplicate persona name: UNIQUE constraint failed: personas.name"},
      {storage::DbError::sqlite(1555, "UNIQUE constraint failed: personas.id"), PersonaError::Kind::Duplicate,
       "duplicate persona name: UNIQUE constraint failed: personas.id"},
      {storage::DbError::sqlite(787, "FOREIGN KEY constraint failed"), PersonaError::Kind::ForeignKey,
       "foreign key violation: FOREIGN KEY constraint failed"},
      {storage::DbError::sqlite(1299, "NOT NULL constraint failed: personas.name"), PersonaError::Kind::Database,
       "database error: " + storage::DbError::sqlite(1299, "NOT NULL constraint failed: personas.name").display()},
      {storage::DbError::pool_timed_out(), PersonaError::Kind::Database,
       "database error: " + storage::DbError::pool_timed_out().display()},
  };
  for (const auto& c : cases) {
    PersonaError e = persona_error_from_db(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

}  // namespace
}  // namespace kestrune::personas
