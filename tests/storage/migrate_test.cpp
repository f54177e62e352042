#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "repositories/store_and_lock_probe.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/support.h"

using namespace kestrune::storage;
using kestrune::storage::testing::TempDir;

namespace {

// Writes two lower-case hex digits per byte, high nibble first; for example 0x1F becomes "1f". It
// is used to compare checksums and to build an SQL blob literal.
std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Copies the first n migrations in order, giving a store that stops at version n.
std::vector<EmbeddedMigration> first(size_t n) {
  auto all = embedded_migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

class Migrations : public ::testing::Test {
 protected:
  // dir_ is declared before pool_, so the directory exists when the store is opened inside it.
  TempDir dir_;
  // One connection, so that every job sees the runner's connection state.
  StorePool pool_ = open_store_blocking(dir_path() + "/store.db", 1);

  std::string dir_path() { return dir_.path().string(); }
  // Returns the recorded versions in ascending order, whatever their success flag.
  std::vector<int64_t> applied() {
    return pool_.run_blocking([](Connection& c) {
      std::vector<int64_t> out;
      auto st = c.prepare("SELECT version FROM schema_migrations ORDER BY version");
      while (st.step()) out.push_back(st.get_int(0));
      return out;
    });
  }
  // True only when a table with exactly this name exists.
  bool has_table(const std::string& name) {
    return pool_.run_blocking([&](Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
      st.bind(1, name).step_one();
      return st.get_int(0) == 1;
    });
  }
  void exec(const std::string& sql) {
    pool_.run_blocking([&](Connection& c) { c.execute(sql); });
  }
  // Runs a list and returns the refusal's text ("" when it succeeds).
  std::string refusal(std::span<const EmbeddedMigration> list) {
    try {
      run_migrations_blocking(pool_, list);
      return "";
    } catch (const MigrateError& e) {
      return e.what();
    }
  }
};

}  // namespace

// The list must hold 42 entries numbered 1 to 42 in order. Only versions 35 and 39 are flagged as
// rebuilding a table that other tables reference.
TEST(EmbeddedMigrations, VersionsAndDescriptions) {
  const char* descriptions[] = {
      "initial", "audit", "llm providers", "token usage", "mcp servers", "im identity", "scheduled jobs",
      "session parent", "scheduler webhook tokens", "llm providers cost", "hotl policies", "outcomes",
      "audit export state", "tenant rate limit", "skill packs", "personas", "workspaces", "tasks", "memories",
      "ollama default", "skill proposals", "mcp oauth tokens", "minimax provider seed",
      "mcp oauth token encryption", "persona role tags", "hotl decisions", "hotl escalations split",
      "llm provider api key", "loops", "token usage session idx", "loops dynamic pacing token budget",
      "expert teams", "incidents", "team glossary", "expert teams active name unique", "webhook token hash",
      "minimax models refresh", "llm provider verified models", "personas active name unique", "app settings",
      "minimax china endpoint", "session working dir",
  };
  auto list = embedded_migrations();
  ASSERT_EQ(list.size(), 42u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(list[i].description, descriptions[i]);
    EXPECT_EQ(list[i].rebuilds_referenced_table, list[i].version == 35 || list[i].version == 39);
  }
}

// Every store records these; a changed text would make every existing store
// refuse to start. Never update this table: add a new migration instead.
TEST(EmbeddedMigrations, ChecksumsAreFrozen) {
  const char* frozen[] = {
      "b88ae4187c9034c298dd50848601467dddd79cd5135d235164c74024c47e983fba6344ea83a8bb345423c892a3ec6f1b",
      "c671ebad2e029139e99675c55f0211b8489334d452cabe96b7352f3692e9b4783bde833fd4d55d6c00475834efc441e8",
      "a349b79c0beb562bf6d6d09d1fe9098e3c488deee8bf224d5040bbd0eed7a660495ccded5cafc3484478b2aa239edbab",
      "830d32a68d05b0925a3280893a42469584f6bd62437492fb5648a62d2d29e7bb7425167fc3975b361c0391b7a53b5073",
      "4682e79367a27b1a9812bba8bda4614c821d9dad217bcb23130f07f4e9ab73e313e26a2cfd15e194b9425d277c404dc1",
      "bdc2873368bfcee5231691006f5d79eb0205d62bde16290fd935fa8db3769f7c2a711ec9ed636574831fbb0bfe8e2e71",
      "d3dcf9eedc95750a0c3e00f055843e1e8c2ab3a5ee2cf3b1ddaee581226232ab59c9cb768d68d439af34d0af5e44360e",
      "3873f95fa1e261f213c4b8510f24897e4f01b125161955f5e7791fbe4f91644afc5239a48f32c9e7e864e30c7c1f5ee4",
      "2404284aeeeb4e33520f636cec860fcd749b9b2f06ef3fdec6c02ed9f3c0054b2f384de6ee4d750a831f6a0cfea81f23",
      "52fe4ec558aa907ba6d95e8b6893ba1c5f8e51ac738052b458062b2faf59e1830daf1b2ff7ae60c0820a641a9ffbeea7",
      "36e75c43d1845fdd8f493ec398b97156f2f4b031624b94e2b7854460e8830d3a2ae67b482c5152ea994e2170b9add01f",
      "297ccdd61e6a29de5ff899c68a328f76f13e859edbf163dfa23c3f51678260818e010c58f88fd7c38c5cebb306a411cd",
      "0214600126c594fedb48b74f4053b598fd54b3b09585171004d20da4927c1b9fe4d1833540dc8af7e4d9b21ea77ec7f5",
      "48e81d4a4b8f102336fd5318ead16920fd4543070755974a139562057471b5bfcb5d0be6015cd6622b4cbbb3a7df5ad3",
      "39d17f870ec6a3d17893f670edf622a01eba2165e78262274af86e4c83c182fff94130a7c905912ed27ffa5aa655330d",
      "159ca29b3cd74605071f70ac60b4398d1c44c29e8c6ccf44be4665b599841e06466ed895694660adfa5232ac95b2623d",
      "2ca25777c8e40a95e92e5b72704267b40d04582a0d1f0a8116eec25adfadc65915f90c56dce4ef6f316e7e72edcc06e8",
      "4d7cbe28513a7f1fd75f5d0034dc2c98fa298e1fd8bf5da861cb4a086373b4258bc63766c2c714b8b838a9a150f9fde0",
      "d855e782f64ec187a2b0b5bb23545ce57e14023ccca7bf57fbf39a94557429116ac080307d33a0f02fd8bd16f7770ba1",
      "2073603d06b01869ac4e20d23e6d5178360877a53e3b1c5b8e6a46321fbee84d1931205386b9515800bec86354a9c2ea",
      "4f7a848373c070abde2fd7a37774aeda4f185a2986de5837e3000904be6b53acdcc4f667bee257485b633140d4b43796",
      "a65e6f7e83cb5d107ac9e0668da96e99a17ff4c8fc9e9e6b6d255060d432ed0217bacc16c7bb9243830cbb1681aac354",
      "dda4ee7105d5a781cbabcc61456344551e8b39e52f49a6e5e9ad8450acffcdfa434222f6a1fe7452cda38df877d64fa9",
      "745fcf25d235549f1ead7019c5bbc9ab0b64e33a44b8d26d2c44ba50231ac246ae3dce9a2eeb3a45c418b9b65195b04c",
      "f50c7df26dab57c0e817779a91642e345a613a5e9f8eab970f9031a2d26d84ba9a1b8599e7a6759fb1a02d81c498811c",
      "159aea0a3de6f5ef307509f3622bb4c3ab60ca67cb8ea661d3bcc1cd9de7bede7dc28878422a082f2e6279e4bcc62ee1",
      "f1ca8f8445a4aba2c927c0616dc0fe7e0f4cbe4361f4818c818643214ce3a89091ca113d598e327d463e4d5ac1cc1dd7",
      "745cd4217fa8b4aac9a0224aa339f41f88477ff229e54a2ea2453b2ae7ed9531fdd98be06cb7f7f200422feb6334e7ed",
      "7f89f8fb6127c60b893ffb9a11a3b360912c7052e299fea19f5a534d389877c2246cb34b86a464003ef5bbb13658eea7",
      "9ff43b07626ad3f1ffaab61ef2261e24e2be47ab6d9070a2fc965ef4630182ecf6f6a8552c766063f65d8d3901650284",
      "f816b1f0fbe61056e255f9534faa787c67991290d408b403ad22477a2e90024fd3eb85f9bfd4ae55a51ecb5d94802d90",
      "65a25ee08344e4b283ce0d09f62584019b2e44242150307d22d516e03c4ac5d9a30dc7f3a65f7388fcd0af6e6d8d6685",
      "7525b9df4a9c12651d43f6470cfd2b433446615a20e1b157d92ef710e46331b2fffca8a6e5c112a8be921e8090b5d916",
      "1cb4d8d85e6222c7c7463bf260c5e719f4042309f4c9cb16b8cd390f323320572b176479a37c1a3b4d81e850a731430a",
      "e5911e318d0dfa1739b33a00ed4363d8c366a1e2251acbf03c66736a87ffd2b277d98a42bd59f4e5f706228535d401dd",
      "0442db74f43f1a3c2588d570643c92bdd5044391a94d773d1c04db2cd191cded156461e642fef41897a21db8532275f1",
      "0ebe834a7a29655993e88b12ac5b65b0753bb7b238845b1e4a954a204b1982a7678c98e7b12efaf5605cfbb327ad460f",
      "a15f4051d2fcd4d9bec38254c905f6f358f54efc8187a01600335db65e0898aeabf669d78d4262f801d2511ea388d60c",
      "4184c4d064748c287533973386e4575a575414925938327fdcdf2443b5fcbd65eb68752363dc4befab0e4569f8652329",
      "8fd3ad064e9f5306a77ad5b2d7a2ba3019919e21ea6da46cdb087b1ddef56eecf5367a7ffae9cb138aa841dc54d8bc41",
      "4e6ff3cf9b49278823722ead88159334949bbbbd331757d3afa21c7b290f1ffee6c0f38174fe1494cd1a7655bd39f16f",
      "cd9a6380682a76f38356cce2b8fc3b335591c1dfb2b739dbba885b47a8e3c910b5e3ad98431c52f444458c793e48e179",
  };
  auto list = embedded_migrations();
  // On a count mismatch, the failure message prints every current checksum in the same layout as
  // the table.
  ASSERT_EQ(std::size(frozen), list.size()) << "frozen checksums:\n" << [&] {
    std::string s;
    for (const auto& m : list) s += "      \"" + hex(m.checksum) + "\",\n";
    return s;
  }();
  // Each checksum is compared as hex, and a failure names its version.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(hex(list[i].checksum), frozen[i]) << "version " << i + 1;
}

// The store is fully migrated first, so version 5 is already recorded with its original checksum.
TEST_F(Migrations, ModifiedAppliedTextIsRefused) {
  run_migrations_blocking(pool_);
  auto list = first(42);
  std::string edited(list[4].sql);
  // Only one letter inside a comment changes, and that is still refused, so comments count toward
  // the checksum.
  edited[edited.find("Outbound")] = 'o';  // one character of a comment
  list[4] = make_migration(5, "mcp servers", edited);
  EXPECT_EQ(refusal(list), "migration 5 was previously applied but has been modified");
}

TEST_F(Migrations, UnknownAndDirtyRows) {
  run_migrations_blocking(pool_);
  // A recorded version that is missing from the list is refused.
  exec("INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (43, 'from a newer build', TRUE, x'00', 1)");
  EXPECT_EQ(refusal(embedded_migrations()),
            "migration 43 was previously applied but is missing in the resolved migrations");
  // Marking version 7 unsuccessful makes the partial-apply refusal win over the unknown version 43
  // that is still recorded.
  exec("UPDATE schema_migrations SET success = FALSE WHERE version = 7");
  // The dirty check comes before every other check.
  EXPECT_EQ(refusal(embedded_migrations()),
            "migration 7 is partially applied; fix and remove row from `schema_migrations` table");
}

TEST_F(Migrations, FailedMigrationLeavesNothingBehind) {
  auto list = first(3);
  // The broken version creates a table and then fails on its second statement.
  list.push_back(make_migration(4, "broken", "CREATE TABLE half_done (x);\nSELECT * FROM no_such_table;"));
  auto text = refusal(list);
  // The error names the version, then gives SQLite's own message.
  EXPECT_EQ(text.rfind("while executing migration 4: ", 0), 0u) << text;
  EXPECT_NE(text.find("no such table: no_such_table"), std::string::npos) << text;
  // Versions 1 to 3 stay recorded, and half_done is gone, so the whole failed version was rolled
  // back.
  EXPECT_EQ(applied(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(has_table("half_done"));
  // The next run starts again at the failed version.
  run_migrations_blocking(pool_);
  // Version 4 was never recorded, so the full run applies it and everything after it.
  EXPECT_EQ(applied().size(), 42u);
  EXPECT_TRUE(has_table("token_usage"));
}

TEST_F(Migrations, GapsAreFilledAndCommentOnlyVersionsRecorded) {
  auto all = embedded_migrations();
  // Versions 1 and 3 are applied with 2 left out. The later full run must still apply 2, even
  // though a higher version is already recorded.
  std::vector<EmbeddedMigration> without_two = {all[0], all[2]};
  run_migrations_blocking(pool_, without_two);
  EXPECT_EQ(applied(), (std::vector<int64_t>{1, 3}));
  run_migrations_blocking(pool_);
  auto versions = applied();
  ASSERT_EQ(versions.size(), 42u);
  EXPECT_EQ(versions[1], 2);
  EXPECT_TRUE(has_table("audit_log"));
  auto row14 = pool_.run_blocking([](Connection& c) {
    auto st = c.prepare("SELECT description, success FROM schema_migrations WHERE version = 14");
    st.step_one();
    return st.get_text(0) + "/" + std::to_string(st.get_int(1));
  });
  // Version 14 gets its own row, with its description and success 1.
  EXPECT_EQ(row14, "tenant rate limit/1");
}

TEST_F(Migrations, RebuildsKeepLinkedRows) {
  // A store at version 34 with personas and teams that sessions and teams
  // point at: the state in which migrations 35 and 39 rebuild their tables.
  run_migrations_blocking(pool_, first(34));
  const char* linked =
      "INSERT INTO personas (id, name, system_prompt, archived, tags) VALUES"
      "  ('p_lead', 'lead', 'you lead', FALSE, '[\"role/planner\"]'),"
      "  ('p_old', 'veteran', '', TRUE, NULL);"
      "INSERT INTO session_personas (session_id, persona_id) VALUES ('sess_a', 'p_lead'), ('sess_b', 'p_old');"
      "INSERT INTO expert_teams (id, name, lead_persona_id, member_persona_ids, glossary_md) VALUES"
      "  ('t_one', 'incident crew', 'p_lead', '[\"p_lead\",\"p_old\"]', '# terms');"
      "INSERT INTO session_teams (session_id, team_id) VALUES ('sess_a', 't_one');";
  // sess_a links to p_lead and sess_b to the archived p_old, and the team points at both personas
  // and at a session.
  exec(linked);

  // Run as written, with foreign keys enforced, the rebuild cannot commit.
  {
    TempDir other;
    auto plain = open_store_blocking(other.file("plain.db"), 1);
    run_migrations_blocking(plain, first(34));
    plain.run_blocking([&](Connection& c) {
      c.execute(linked);
      Transaction tx(c);
      c.execute(embedded_migrations()[34].sql);
      EXPECT_THROW(tx.commit(), DbError);
    });
  }

  // All remaining versions, including the two flagged rebuilds, apply on top of the linked rows.
  run_migrations_blocking(pool_);
  EXPECT_EQ(applied().size(), 42u);
  pool_.run_blocking([](Connection& c) {
    auto st = c.prepare(
        "SELECT p.id, p.name, p.system_prompt, p.archived, coalesce(p.tags, '-'), sp.session_id "
        "FROM personas p JOIN session_personas sp ON sp.persona_id = p.id ORDER BY p.id");
    std::vector<std::string> rows;
    while (st.step()) {
      rows.push_back(st.get_text(0) + "|" + st.get_text(1) + "|" + st.get_text(2) + "|" +
                     std::to_string(st.get_int(3)) + "|" + st.get_text(4) + "|" + st.get_text(5));
    }
    // Every persona column, the NULL tags and each session link survive the rebuilds unchanged.
    EXPECT_EQ(rows, (std::vector<std::string>{"p_lead|lead|you lead|0|[\"role/planner\"]|sess_a",
                                              "p_old|veteran||1|-|sess_b"}));
    auto team = c.prepare(
        "SELECT t.id, t.lead_persona_id, t.member_persona_ids, t.glossary_md, st.session_id "
        "FROM expert_teams t JOIN session_teams st ON st.team_id = t.id");
    team.step_one();
    EXPECT_EQ(team.get_text(0) + "|" + team.get_text(1) + "|" + team.get_text(2) + "|" + team.get_text(3) + "|" +
                  team.get_text(4),
              "t_one|p_lead|[\"p_lead\",\"p_old\"]|# terms|sess_a");
    // Enforcement is back on for the connection the runner used.
    EXPECT_TRUE(c.foreign_keys());
    // An empty foreign_key_check result means no reference is left dangling.
    auto check = c.prepare("PRAGMA foreign_key_check");
    EXPECT_FALSE(check.step());
  });
  // The references still bite, and archived names no longer block.
  EXPECT_THROW(exec("DELETE FROM personas WHERE id = 'p_lead'"), StorageError);
  EXPECT_THROW(exec("DELETE FROM expert_teams WHERE id = 't_one'"), StorageError);
  // An archived "veteran" does not block a new one, but a second active "veteran" is refused.
  exec("INSERT INTO personas (id, name) VALUES ('p_new', 'veteran')");
  EXPECT_THROW(exec("INSERT INTO personas (id, name) VALUES ('p_dup', 'veteran')"), StorageError);
}

TEST_F(Migrations, RebuildMustNotOrphanRows) {
  // A custom list where child references parent and one linked row exists.
  auto base = make_migration(1, "base",
                             "CREATE TABLE parent (id INTEGER PRIMARY KEY);\n"
                             "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id));\n"
                             "INSERT INTO parent VALUES (1);\nINSERT INTO child VALUES (1);\n");
  run_migrations_blocking(pool_, std::vector<EmbeddedMigration>{base});
  // A row that was already orphaned before does not block a rebuild.
  pool_.run_blocking([](Connection& c) {
    // This runs on the store's only connection, the same one the runner uses next.
    c.set_foreign_keys(false);
    c.execute("INSERT INTO child VALUES (77)");
  });
  // The last argument marks a migration as a rebuild, like versions 35 and 39. This one copies
  // every parent row before swapping the table in.
  auto harmless = make_migration(2, "rebuild", "CREATE TABLE parent_new (id INTEGER PRIMARY KEY);\n"
                                               "INSERT INTO parent_new SELECT id FROM parent;\n"
                                               "DROP TABLE parent;\nALTER TABLE parent_new RENAME TO parent;\n",
                                 true);
  auto losing = make_migration(3, "loses rows", "DELETE FROM parent;\n", true);
  // The harmless rebuild passes even though child row 77 was already orphaned before it ran.
  EXPECT_EQ(refusal(std::vector<EmbeddedMigration>{base, harmless}), "");

  // Deleting every parent orphans child row 1. The runner refuses this with SQLite's FOREIGN KEY
  // message and does not record version 3.
  auto text = refusal(std::vector<EmbeddedMigration>{base, harmless, losing});
  EXPECT_EQ(text.rfind("while executing migration 3: ", 0), 0u) << text;
  EXPECT_NE(text.find("FOREIGN KEY constraint failed"), std::string::npos) << text;
  EXPECT_EQ(applied(), (std::vector<int64_t>{1, 2}));
  pool_.run_blocking([](Connection& c) {
    EXPECT_TRUE(c.foreign_keys()) << "a failed rebuild must not leave enforcement off";
    auto st = c.prepare("SELECT count(*) FROM parent");
    st.step_one();
    // The single parent row is still there, so the refused rebuild was rolled back.
    EXPECT_EQ(st.get_int(0), 1);
  });
}

TEST_F(Migrations, OwnerEditsSurviveTheMiniMaxRefreshes) {
  // The store stops at version 36, before the later MiniMax updates. The owner then edits the
  // models and endpoint of the minimax-system row.
  run_migrations_blocking(pool_, first(36));
  exec("UPDATE llm_providers SET models = '[\"MiniMax-M1\"]', endpoint = 'https://proxy.example' "
       "WHERE id = 'minimax-system'");
  run_migrations_blocking(pool_);
  auto row = pool_.run_blocking([](Connection& c) {
    auto st = c.prepare("SELECT models, endpoint FROM llm_providers WHERE id = 'minimax-system'");
    st.step_one();
    return st.get_text(0) + " " + st.get_text(1);
  });
  // The later migrations leave both edited values as the owner set them.
  EXPECT_EQ(row, "[\"MiniMax-M1\"] https://proxy.example");
}

TEST_F(Migrations, AsyncRunnerMatchesTheBlockingOne) {
  // The async runner applies all 42 versions. Running it a second time records nothing new.
  kestrune::storage::testing::run_async(run_migrations(pool_));
  EXPECT_EQ(applied().size(), 42u);
  kestrune::storage::testing::run_async(run_migrations(pool_));
  EXPECT_EQ(applied().size(), 42u);
}

// Every process that opens a store runs the migrations. Here a second writer
// stands in for another process: it holds the write lock while the runner,
// having read which versions are recorded, waits for it, then applies the
// next version itself and commits. The runner waits past the store's usual
// busy time-out, finds that version recorded once it has the lock, and goes
// on with the rest.
TEST(MigrationsSharingAStore, AVersionAppliedWhileTheRunnerWaitedIsNotAppliedAgain) {
  auto& probe = kestrune::storage::testing::WriteLockProbe::install();  // before the store opens
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  // A 1 ms busy time-out is far shorter than the wait the runner sits through below, and this
  // value must be back once the runner is done.
  options.busy_timeout = std::chrono::milliseconds(1);
  auto pool = open_store_blocking(dir.file("store.db"), options);
  // The store stops at version 5, so version 6 is the next one the runner wants.
  run_migrations_blocking(pool, first(5));

  kestrune::storage::testing::RawConnection other(dir.file("store.db"));
  // BEGIN IMMEDIATE takes the write lock and holds it until the COMMIT below.
  other.exec("BEGIN IMMEDIATE");
  probe.reset();
  auto runner = std::async(std::launch::async, [&pool] { run_migrations_blocking(pool); });
  // Blocks until the probe has seen the runner refused the write lock at least once. By then the
  // runner has read the recorded versions, so the other writer only starts after that read.
  ASSERT_TRUE(probe.wait_for_refused(1));
  const EmbeddedMigration& sixth = embedded_migrations()[5];
  other.exec(std::string(sixth.sql));
  // Version 6 is recorded with its real description and checksum, so the runner accepts the row.
  // The execution time of 7 marks it as the other writer's row.
  other.exec("INSERT INTO schema_migrations (version, description, success, checksum, execution_time) VALUES (6, '" +
             std::string(sixth.description) + "', TRUE, x'" + hex(sixth.checksum) + "', 7)");
  other.exec("COMMIT");
  // The runner finishes without error after waiting out the lock.
  EXPECT_NO_THROW(runner.get());

  auto state = pool.run_blocking([](Connection& c) {
    // Counts all rows and those that are version 6 with the marker. The expected "42 1 1" also
    // shows the busy time-out read back as 1 ms.
    auto rows = c.prepare("SELECT count(*), sum(version = 6 AND execution_time = 7) FROM schema_migrations");
    rows.step_one();
    auto wait = c.prepare("PRAGMA busy_timeout");
    wait.step_one();
    return std::to_string(rows.get_int(0)) + " " + std::to_string(rows.get_int(1)) + " " +
           std::to_string(wait.get_int(0));
  });
  // Every version once, the sixth as the other writer recorded it, and the
  // connection's own busy time-out back.
  EXPECT_EQ(state, "42 1 1");
}
