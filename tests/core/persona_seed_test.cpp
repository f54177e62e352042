/*
 * Seeds the built-in expert personas into a migrated SQLite store, then seeds a hand-made list
 * against rows already there. The test checks that a second run creates nothing and that archived
 * or owner-written names are left as they are. It also checks that a seed whose stored row was
 * renamed is created again, and that an insert refused by a trigger is logged once as a warning
 * and skipped while later seeds still go in.
 */
#include "core/persona_seed.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "log/log.h"
#include "personas/sqlite_store.h"
#include "repositories/store_and_lock_probe.h"

using namespace kestrune;

namespace persona_seed_test {

// Lines handed to the log capture hook. The mutex guards the vector because the hook is a plain
// callback with no locking of its own; the void* is the user pointer given to set_capture, nullptr
// here.
std::mutex g_seed_log_mu;
std::vector<std::string> g_seed_log;
void capture_seed_log(void*, std::string_view line) {
  std::lock_guard lk(g_seed_log_mu);
  g_seed_log.emplace_back(line);
}

TEST(PersonaSeed, CreatesOnlyMissingNamesAndSkipsFailures) {
  storage::testing::MigratedStore db;
  async::Runtime rt({2, 2});
  auto store = std::make_shared<personas::SqlitePersonaRepository>(db.pool());
  // Any insert of a persona named 'broken' aborts with 'refused', so only that seed fails with a
  // database error.
  db.exec("CREATE TRIGGER refuse_broken BEFORE INSERT ON personas WHEN NEW.name = 'broken' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Runs the seeding coroutine to completion on the runtime and returns the names it created, in
  // seed-list order.
  auto seed = [&](std::vector<core::SeedPersona> seeds) {
    return rt.run(core::seed_expert_personas(db.pool(), store, std::move(seeds)));
  };

  // The built-in list on a fresh store, then nothing at the next start.
  EXPECT_EQ(seed(core::expert_persona_seeds()), std::vector<std::string>{"数据分析助手"});
  // Joins the prompt's byte length with three NULL flags: "568|111" means a 568-byte prompt with
  // default model, tool allowlist and escalation tier all left NULL.
  EXPECT_EQ(db.text("SELECT length(CAST(system_prompt AS BLOB)) || '|' || (default_model IS NULL) || "
                    "(tool_allowlist IS NULL) || (escalation_tier IS NULL) FROM personas WHERE name = '数据分析助手'"),
            "568|111");
  EXPECT_TRUE(seed(core::expert_persona_seeds()).empty());

  // Archived and owner-made names stay as they are; a renamed seed comes back.
  auto archived = rt.run(store->create({"archived one", "mine", {}, {}, {}}));
  rt.run(store->archive(archived.id));
  rt.run(store->create({"owned", "owner's text", {}, {}, {}}));
  auto renamed = rt.run(store->create({"renamed", "p", {}, {}, {}}));
  personas::UpdatePersonaRequest patch;
  patch.name = "renamed by owner";
  rt.run(store->update(renamed.id, patch));

  // The filter is raised to warn only while seeding so the skip warning is captured; exactly one
  // captured line means nothing else logged at warn or above.
  log::init("error");
  log::set_filter("warn");
  log::set_capture(capture_seed_log, nullptr);
  std::vector<std::string> created =
      seed({{"archived one", "p"}, {"broken", "p"}, {"owned", "p"}, {"renamed", "p"}, {"fresh", "p"}});
  log::set_capture(nullptr, nullptr);
  log::set_filter("error");

  // "renamed" is created again because its row now carries another name; archived, owned and
  // broken names yield nothing.
  EXPECT_EQ(created, (std::vector<std::string>{"renamed", "fresh"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM personas WHERE name = 'archived one'"), 1);
  EXPECT_EQ(db.text("SELECT system_prompt FROM personas WHERE name = 'owned'"), "owner's text");
  ASSERT_EQ(g_seed_log.size(), 1u);
  EXPECT_NE(g_seed_log[0].find("expert persona seed failed (skipping) persona=broken"), std::string::npos) << g_seed_log[0];
  EXPECT_NE(g_seed_log[0].find(R"(error="create persona broken: database error: )"), std::string::npos)
      << g_seed_log[0];
}

}  // namespace persona_seed_test
