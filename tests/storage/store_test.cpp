// Opening a real store: location, file modes, the schema the migrations
// leave, the seeded rows, and how constraint failures surface.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/migrate.h"
#include "storage/support.h"

using namespace kestrune::storage;
using kestrune::storage::testing::run_async;
using kestrune::storage::testing::ScopedEnv;
using kestrune::storage::testing::TempDir;
namespace asio = boost::asio;

namespace {

// Returns the permission bits of `path`, masked with 07777 so the file-type bits drop out (a
// regular 0600 file gives 0600). A failed stat returns 0, which matches no expected mode, so a
// missing file fails the comparison instead of throwing. ::stat follows symlinks.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process umask while the object lives and puts the previous mask back in the destructor.
// The mask is process-wide, so it applies to every file and directory the process creates until
// the guard goes out of scope.
class ScopedUmask {
 public:
  // ::umask installs the new mask and returns the old one, which is kept in old_ for the
  // destructor.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs the sqlite3 command-line tool on a file and returns what it prints.
std::string sqlite3_cli(const std::string& file, const std::string& command) {
  // -readonly opens the file without write access, so inspecting it cannot change the store. 2>&1
  // folds the tool's error text into the result, which makes a failing query show up in the EXPECT
  // diff.
  std::string cmd = "sqlite3 -batch -readonly '" + file + "' \"" + command + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // This marker string can never equal an expected query result, so a popen failure surfaces as a
  // mismatch.
  if (!p) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the wait status as waitpid reports it, which is not necessarily the tool's exit
  // code. Any nonzero status is appended as "<exit N>", so an error exit makes the output differ
  // even when the tool printed nothing.
  int rc = ::pclose(p);
  if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
  return out;
}

// std::system returns 0 only when the shell ran `sqlite3 -version` and it succeeded. The test that
// needs the command-line tool uses this to skip where the tool is absent rather than fail.
bool have_sqlite3_cli() { return std::system("sqlite3 -version > /dev/null 2>&1") == 0; }

// Every row of schema_migrations, as text, to compare two states.
std::vector<std::string> bookkeeping(const StorePool& pool) {
  // Runs the query on a pooled connection through run_blocking and joins each row's six columns
  // with '|'. hex() turns the checksum blob into comparable text. Comparing two results catches
  // any row that was added, removed or rewritten, including installed_on or execution_time being
  // refreshed on a later open.
  return pool.run_blocking([](Connection& c) {
    std::vector<std::string> rows;
    auto st = c.prepare(
        "SELECT version, description, installed_on, success, hex(checksum), execution_time "
        "FROM schema_migrations ORDER BY version");
    while (st.step()) {
      rows.push_back(std::to_string(st.get_int(0)) + "|" + st.get_text(1) + "|" + st.get_text(2) + "|" +
                     std::to_string(st.get_int(3)) + "|" + st.get_text(4) + "|" + std::to_string(st.get_int(5)));
    }
    return rows;
  });
}

// Dumps every sqlite_master entry (tables, indexes and the rest) as "type name sql" lines, in a
// fixed order. Automatic indexes have NULL sql, and coalesce makes the third column text for every
// row.
std::string schema_text(const StorePool& pool) {
  return pool.run_blocking([](Connection& c) {
    std::string out;
    auto st = c.prepare("SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    while (st.step()) out += st.get_text(0) + " " + st.get_text(1) + " " + st.get_text(2) + "\n";
    return out;
  });
}

}  // namespace

// An empty location makes open_store use $XDG_DATA_HOME/kestrune/data.db. The test checks that
// path, the modes of everything created, the 42 recorded migrations and WAL mode. It then checks
// that a second open followed by migration leaves the bookkeeping and the schema identical.
TEST(Store, FreshStoreUnderXdgDataHome) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // XDG_DATA_HOME points at a directory that does not exist yet, so the store itself has to create
  // both xdg and xdg/kestrune.
  ScopedEnv xdg("XDG_DATA_HOME", dir.file("xdg"));
  // Under umask 022, default creation would give 0755 directories and 0644 files. The 0700 and
  // 0600 expected below can therefore only come from modes the store sets itself.
  ScopedUmask umask(022);
  const std::string db = dir.file("xdg/kestrune/data.db");

  // A factory rather than a single awaitable: each call yields a fresh coroutine, so the same
  // open-then-migrate sequence can run twice. The 16 is passed through as open_store's second
  // argument.
  auto open_and_migrate = []() -> asio::awaitable<StorePool> {
    auto pool = co_await open_store("", 16);
    co_await run_migrations(pool);
    co_return pool;
  };
  std::vector<std::string> first_rows;
  std::string first_schema;
  {
    // run_async drives the coroutine on its own io_context and returns the pool. The pool lives
    // only in this block, so it is destroyed before the second open below.
    auto pool = run_async(open_and_migrate());
    EXPECT_EQ(pool.path().string(), db);
    // Every directory the store made is owner-only; the one that was there
    // keeps its mode.
    EXPECT_EQ(mode_of(dir.file("xdg")), 0700u);
    EXPECT_EQ(mode_of(dir.file("xdg/kestrune")), 0700u);
    // The temp dir was set to 0755 above, and the store must leave an existing parent's mode as it
    // found it.
    EXPECT_EQ(mode_of(dir.path().string()), 0755u);
    EXPECT_EQ(mode_of(db), 0600u);
    // The -wal and -shm companions of a WAL-mode database must be owner-only as well as the main
    // file.
    EXPECT_EQ(mode_of(db + "-wal"), 0600u);
    EXPECT_EQ(mode_of(db + "-shm"), 0600u);

    first_rows = bookkeeping(pool);
    // ASSERT rather than EXPECT, so the per-version loop below never steps past missing rows.
    ASSERT_EQ(first_rows.size(), 42u);
    pool.run_blocking([](Connection& c) {
      // Versions must run 1 to 42 with no gap. Each row must show success 1, a checksum of exactly
      // 48 bytes and a non-negative execution_time.
      auto st = c.prepare("SELECT version, success, length(checksum), execution_time FROM schema_migrations ORDER BY version");
      for (int64_t v = 1; v <= 42; ++v) {
        // Inside the void lambda an ASSERT returns only from the lambda. Once rows run out, the
        // remaining checks for this pool are skipped.
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get_int(0), v);
        EXPECT_EQ(st.get_int(1), 1);
        EXPECT_EQ(st.get_int(2), 48);
        EXPECT_GE(st.get_int(3), 0);
      }
      // journal_mode reports the file's current mode. "wal" shows that the store switched the file
      // to write-ahead logging, a setting that persists in the file itself.
      auto journal = c.prepare("PRAGMA journal_mode");
      journal.step_one();
      EXPECT_EQ(journal.get_text(0), "wal");
    });
    first_schema = schema_text(pool);
  }
  // Opening again changes nothing.
  auto pool = run_async(open_and_migrate());
  EXPECT_EQ(bookkeeping(pool), first_rows);
  EXPECT_EQ(schema_text(pool), first_schema);
}

// Checks the creation mode itself rather than a later chmod. With umask 0 nothing is masked off,
// so 0600 can only come from how the files were opened.
TEST(Store, FileIsCreatedOwnerOnlyFromTheStart) {
  TempDir dir;
  ScopedUmask umask(0);  // whatever the process allows, the store stays private
  const std::string db = dir.file("raw.db");
  // A pool built directly never runs open_store's chmod pass, so the modes
  // seen here are the ones the files were created with.
  StorePool pool(db, {});
  // Creating a table and writing a row makes the pool create the database file and, as the
  // expectations below require, its -wal and -shm companions.
  pool.run_blocking([](Connection& c) { c.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(db + "-wal"), 0600u);
  EXPECT_EQ(mode_of(db + "-shm"), 0600u);
}

// An existing store is narrowed to at most 0600 and never given a
// permission it lacked: a file its owner made read-only is refused, with the
// file named, and keeps its mode.
TEST(Store, ExistingStoreModes) {
  // The umask is in effect for the whole loop. The loop sets every file's mode explicitly with
  // chmod, so only files the store creates could be affected by it.
  ScopedUmask umask(022);
  // One row per starting state. `refused` unset means the open must succeed. An empty suffix means
  // the main file is named in the error, and "-wal" means the companion is.
  struct Case {
    const char* name;
    unsigned db_mode;
    std::optional<unsigned> wal_mode;  // a -wal companion with this mode
    std::optional<std::string> refused;  // the suffix of the file named, when refused
  };
  const std::vector<Case> cases = {
      {"wide store narrowed", 0644, std::nullopt, std::nullopt},
      {"group-writable store and companion narrowed", 0664, 0666, std::nullopt},
      {"private store unchanged", 0600, std::nullopt, std::nullopt},
      {"read-only store refused", 0400, std::nullopt, ""},
      {"read-only for everyone refused", 0444, std::nullopt, ""},
      {"read-only companion refused", 0600, 0400, "-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A fresh TempDir per case, so no case sees another case's files or modes.
    const std::string db = dir.file("store.db");
    { std::ofstream(db).flush(); }
    ::chmod(db.c_str(), c.db_mode);
    // The companion is an empty file given its mode before the store is opened, so the store meets
    // it as already existing.
    if (c.wal_mode) {
      { std::ofstream(db + "-wal").flush(); }
      ::chmod((db + "-wal").c_str(), *c.wal_mode);
    }
    // Accepted cases end at exactly 0600. For example, 0644 and 0664 both lose their group and
    // other bits, and 0666 on the companion becomes 0600 too.
    if (!c.refused) {
      open_store_blocking("sqlite://" + db, 1);
      EXPECT_EQ(mode_of(db), 0600u);
      if (c.wal_mode) {
        EXPECT_EQ(mode_of(db + "-wal"), 0600u);
      }
      continue;
    }
    // The file the error should name: store.db itself, or store.db-wal for the read-only companion
    // case.
    const std::string named = db + *c.refused;
    // Read before the open, so both the message and the after-state are checked against the
    // original mode. For example, 0444 prints as "0444" through {:04o}.
    const unsigned before = mode_of(named);
    try {
      open_store_blocking("sqlite://" + db, 1);
      ADD_FAILURE() << "opened";
    } catch (const DbError& e) {
      // A refused mode is reported as an Io error, not as an SQLite error code.
      EXPECT_EQ(e.kind(), DbError::Kind::Io);
      EXPECT_EQ(e.display(), fmt::format("SQLite store file {} is read-only (mode {:04o}); its mode is left as it is: "
                                         "make it writable by its owner (chmod u+w) to use this store",
                                         named, before));
    }
    // Neither the refused file nor the main store may have had any mode changed, even in the case
    // where only the companion was refused.
    EXPECT_EQ(mode_of(named), before);
    EXPECT_EQ(mode_of(db), c.db_mode);
  }
}

// Three ways an open can fail, each with its own error kind: a path that cannot be created, a file
// that is not a database, and a migration run whose connection cannot be opened.
TEST(Store, OpenFailures) {
  TempDir dir;
  {
    // A regular file sits where a directory is needed, so creating file/sub must fail.
    std::ofstream(dir.file("file")) << "x";
    try {
      open_store_blocking(dir.file("file/sub/data.db"), 1);
      FAIL() << "a path component is a file";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbError::Kind::Io);
      // The system's report, with no context of the store's own.
      EXPECT_EQ(e.display().rfind("cannot create directory " + dir.file("file/sub") + ": ", 0), 0u) << e.display();
      EXPECT_EQ(e.display(), e.message());
    }
  }
  {
    // 4096 bytes of 'j' lack the SQLite header, so SQLite rejects the file once it is read. That
    // failure comes back as Sqlite kind with its result code, not as Io.
    std::ofstream(dir.file("junk.db")) << std::string(4096, 'j');
    try {
      open_store_blocking(dir.file("junk.db"), 1);
      FAIL() << "not a database";
    } catch (const DbError& e) {
      EXPECT_EQ(e.kind(), DbError::Kind::Sqlite);
      EXPECT_EQ(e.code(), 26) << e.display();  // SQLITE_NOTADB
    }
  }
  // The runner reports a connection it cannot get in its general form.
  StorePool nowhere(dir.file("missing-dir/data.db"), {});
  try {
    run_migrations_blocking(nowhere);
    FAIL();
  } catch (const MigrateError& e) {
    // The connection failure is wrapped as Execute kind, and what() starts with the runner's
    // general prefix.
    EXPECT_EQ(e.kind(), MigrateError::Kind::Execute);
    EXPECT_EQ(std::string(e.what()).rfind("while executing migrations: ", 0), 0u) << e.what();
  }
}

TEST(Store, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  // The working directory is process-wide state, so the old one is saved and put back below.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // "sqlite:" without "//" and a bare file name. The pool reports the path exactly as given,
    // relative and not made absolute.
    auto pool = open_store_blocking("sqlite:data.db", 0);
    EXPECT_EQ(pool.path().string(), "data.db");
  }
  // Restored before the checks, which then rely only on absolute paths under dir.
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data.db"));
  size_t entries = 0;
  // Each directory adds 100 and every other entry adds 1, so the total stays under 100 only when
  // no directory was made. For example, three files give 3, while a single subdirectory gives at
  // least 100.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_directory() ? 100 : 1;
  EXPECT_LT(entries, 100u) << "no directory was created";
}

// Each test gets its own temp directory holding a store that has been opened and fully migrated.
// dir_ is declared before pool_, so pool_ is destroyed first, while its directory still exists.
class MigratedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store can only be opened here, after dir_ exists, which is why pool_ is an optional
    // filled in place.
    pool_.emplace(open_store_blocking(dir_.file("store.db"), 4));
    run_migrations_blocking(*pool_);
  }
  // Gives tests const access. The helpers above show that run_blocking is callable on a const
  // pool.
  const StorePool& pool() { return *pool_; }
  TempDir dir_;
  std::optional<StorePool> pool_;
};

// Compares every table's column list, in declared order, with the expected map. A table or column
// that is added, dropped, renamed or reordered fails the test. sqlite_sequence appears because
// SQLite creates it for AUTOINCREMENT tables.
TEST_F(MigratedStore, TablesAndColumnsInOrder) {
  const std::map<std::string, std::string> expected = {
      {"agent_outcomes", "id,session_id,agent_name,kind,value,unit,description,attributed_at,metadata,workspace_id"},
      {"app_settings", "key,value,updated_at"},
      {"audit_export_state", "sink_name,last_exported_id,last_exported_at"},
      {"audit_log", "id,ts,actor,action,resource,details,prev_hmac,hmac"},
      {"boards", "id,name,default_board,created_at,dispatch_policy,pool_size,workspace_id"},
      {"expert_teams",
       "id,name,description,lead_persona_id,member_persona_ids,recommended_pack_slugs,created_at,archived,glossary_md"},
      {"hotl_decisions", "id,request_id,verdict,decided_by,raised_policy_id,recorded_at"},
      {"hotl_escalations", "id,session_id,top_level_scope,status,created_at,parent_id"},
      {"hotl_pending",
       "id,escalation_id,scope,tool,args_redacted,status,expires_at,created_at,decided_at,decided_by"},
      {"hotl_policies", "id,scope,window_seconds,max_count,max_usd,escalate_to,created_at,workspace_id"},
      {"hotl_redaction_policies", "id,scope,jsonpath,applies_to,created_at"},
      {"hotl_usage_log", "id,scope,amount,escalated,occurred_at"},
      {"im_conversations", "provider,tenant_external_id,conversation_id,session_id,created_at"},
      {"im_identities", "provider,tenant_external_id,user_external_id,user_id,created_at"},
      {"incident_rcas",
       "id,incident_id,session_id,summary,root_cause,confidence,action_items,raw_markdown,created_at"},
      {"incident_repairs", "id,incident_id,rca_id,session_id,ok,summary,created_at"},
      {"incidents",
       "id,source,external_id,title,severity,project,environment,occurred_at,raw_payload,status,created_at,"
       "updated_at"},
      {"installed_skill_packs", "id,pack_slug,version,config,installed_at,workspace_id"},
      {"llm_providers",
       "id,name,kind,endpoint,models,default_for_models,fallback_order,api_key_env,created_at,updated_at,"
       "cost_per_1k_input_usd,cost_per_1k_output_usd,api_key,verified_models"},
      {"loops",
       "id,session_id,prompt,pacing_kind,interval_secs,max_ticks,ttl_secs,status,created_by,created_at,expires_at,"
       "next_tick_at,ticks_run,consecutive_failures,last_error,updated_at,min_interval_secs,max_interval_secs,"
       "max_total_tokens"},
      {"mcp_oauth_tokens",
       "id,server_id,access_token,refresh_token,expires_at,created_at,updated_at,refresh_token_encrypted"},
      {"mcp_servers", "id,name,version,transport,command,args,env_keys,endpoint,enabled,created_at,updated_at,auth"},
      {"memories",
       "id,kind,content,content_embedding,tags,ttl_at,created_at,last_recalled_at,recall_count"},
      {"messages", "id,session_id,role,content,created_at"},
      {"personas",
       "id,name,system_prompt,default_model,tool_allowlist,escalation_tier,created_at,archived,tags"},
      {"recall_traces", "id,session_id,query_embedding,memories_recalled,recalled_at"},
      {"scheduled_job_runs",
       "id,job_id,status,attempt,started_at,finished_at,session_id,error_message,output_preview,created_at"},
      {"scheduled_jobs",
       "id,name,description,trigger,payload,retry_policy,sinks,enabled,next_fire_at,last_fire_at,created_at,"
       "updated_at"},
      {"schema_migrations", "version,description,installed_on,success,checksum,execution_time"},
      {"scheduler_webhook_tokens", "token,route_id,created_at,last_used_at,token_prefix"},
      {"session_personas", "session_id,persona_id,attached_at"},
      {"session_teams", "session_id,team_id,attached_at"},
      {"sessions",
       "id,user_id,title,model,status,created_at,updated_at,parent_session_id,forked_from_message_id,workspace_id,"
       "working_dir"},
      {"skill_proposals",
       "id,proposed_by,name,description,version,manifest_json,status,reason,created_at,decided_at,decided_by"},
      {"sqlite_sequence", "name,seq"},
      {"task_state_log", "id,task_id,from_column,to_column,actor,reason,occurred_at"},
      {"tasks",
       "id,board_id,board_column,title,description,priority,assignee_agent,parent_task_id,blocked_reason,created_at,"
       "updated_at,workspace_id"},
      {"tenant_settings", "tenant_id,settings,updated_at"},
      {"token_usage",
       "id,ts,user_id,session_id,provider_id,model,prompt_tokens,completion_tokens,total_tokens,request_id"},
      {"user_roles", "user_id,role"},
      {"users", "id,email,display_name,created_at,last_login_at"},
      {"workspaces", "id,name,archived,created_at"},
  };
  auto actual = pool().run_blocking([](Connection& c) {
    std::map<std::string, std::string> out;
    auto st = c.prepare(
        "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p "
        "WHERE m.type = 'table' ORDER BY m.name, p.cid");
    while (st.step()) {
      // operator[] creates an empty entry on a table's first column, and a comma is added only
      // between names. For example, app_settings becomes "key,value,updated_at".
      auto& cols = out[st.get_text(0)];
      cols += (cols.empty() ? "" : ",") + st.get_text(1);
    }
    return out;
  });
  EXPECT_EQ(actual, expected);
}

TEST_F(MigratedStore, IndexesByName) {
  // name -> unique?
  const std::map<std::string, bool> expected = {
      {"agent_outcomes_workspace_idx", false}, {"boards_default_unique", true},
      {"boards_workspace_idx", false}, {"expert_teams_active_name_idx", true},
      {"hotl_decisions_recent", false}, {"hotl_escalations_session_id_idx", false},
      {"hotl_escalations_status_idx", false}, {"hotl_pending_escalation_id_idx", false},
      {"hotl_pending_status_expires_idx", false}, {"hotl_policies_scope", false},
      {"hotl_policies_workspace_idx", false}, {"hotl_redaction_policies_scope_idx", false},
      {"hotl_usage_scope_time", false}, {"incident_rcas_incident_idx", false},
      {"incident_repairs_incident_idx", false}, {"incidents_live_dedup_idx", true},
      {"incidents_status_idx", false}, {"installed_skill_packs_workspace_idx", false},
      {"ix_audit_ts", false}, {"ix_im_conversations_session", false},
      {"ix_im_identities_user", false}, {"ix_llm_providers_fallback", false},
      {"ix_mcp_oauth_tokens_server", false}, {"ix_mcp_servers_enabled", false},
      {"ix_messages_session", false}, {"ix_scheduled_job_runs_job", false},
      {"ix_scheduled_job_runs_status", false}, {"ix_scheduled_jobs_due", false},
      {"ix_scheduler_webhook_tokens_route", false}, {"ix_sessions_parent", false},
      {"ix_sessions_user_updated", false}, {"ix_token_usage_provider_ts", false},
      {"ix_token_usage_session_ts", false}, {"ix_token_usage_ts", false},
      {"loops_one_live_per_session", true}, {"loops_status_next_tick_idx", false},
      {"memories_kind_idx", false}, {"memories_ttl_idx", false},
      {"outcomes_kind_time", false}, {"personas_active_name_idx", true},
      {"recall_traces_recalled_at_idx", false}, {"recall_traces_session_idx", false},
      {"session_personas_persona_idx", false}, {"session_teams_team_idx", false},
      {"sessions_workspace_idx", false}, {"skill_proposals_created_idx", false},
      {"skill_proposals_status_idx", false}, {"task_state_log_task_idx", false},
      {"task_state_log_to_column_idx", false}, {"tasks_assignee_idx", false},
      {"tasks_board_column_idx", false}, {"tasks_ready_priority_idx", false},
      {"tasks_workspace_idx", false}, {"ux_llm_providers_name", true},
      {"ux_mcp_servers_name_version", true},
  };
  auto actual = pool().run_blocking([](Connection& c) {
    std::map<std::string, bool> out;
    // origin 'c' keeps only indexes made by CREATE INDEX and leaves out those SQLite builds for
    // UNIQUE and PRIMARY KEY constraints. That is why users.email's unique constraint is not
    // listed. "unique" is quoted because it is an SQL keyword.
    auto st = c.prepare(
        "SELECT l.name, l.\"unique\" FROM sqlite_master m, pragma_index_list(m.name) l "
        "WHERE m.type = 'table' AND l.origin = 'c'");
    while (st.step()) out[st.get_text(0)] = st.get_int(1) != 0;
    return out;
  });
  EXPECT_EQ(actual, expected);
}

// The seeded providers must appear in fallback_order with exact fields and prices, and with no
// stored key or verified model list.
TEST_F(MigratedStore, SeededProvidersInFallbackOrder) {
  using Price = std::optional<double>;
  struct Row {
    std::string fields;  // id|name|kind|endpoint|models|default_for_models|fallback_order|api_key_env
    Price input, output;
  };
  // Listed in ascending fallback_order, from 1 up to 200. The last row has both prices NULL, so it
  // expects empty optionals.
  const std::vector<Row> expected = {
      {"ollama-local|Ollama (local)|ollama|http://127.0.0.1:11434|[\"qwen2.5-coder\",\"llama3.2\",\"mistral\"]|"
       "[\"qwen2.5-coder\"]|1|-",
       0.0, 0.0},
      {"openai-gpt-4o|OpenAI GPT-4o|openai_compat|https://api.openai.com/v1|[\"gpt-4o\"]|[\"gpt-4o\"]|10|"
       "OPENAI_API_KEY",
       2.5, 10.0},
      {"openai-gpt-4o-mini|OpenAI GPT-4o Mini|openai_compat|https://api.openai.com/v1|[\"gpt-4o-mini\"]|"
       "[\"gpt-4o-mini\"]|20|OPENAI_API_KEY",
       0.15, 0.6},
      {"anthropic-claude-sonnet-4-6|Anthropic Claude Sonnet 4.6|openai_compat|https://api.anthropic.com/v1|"
       "[\"claude-sonnet-4-6\"]|[\"claude-sonnet-4-6\"]|30|ANTHROPIC_API_KEY",
       3.0, 15.0},
      {"anthropic-claude-haiku-4-5|Anthropic Claude Haiku 4.5|openai_compat|https://api.anthropic.com/v1|"
       "[\"claude-haiku-4-5\"]|[\"claude-haiku-4-5\"]|31|ANTHROPIC_API_KEY",
       1.0, 5.0},
      {"anthropic-claude-opus-4-7|Anthropic Claude Opus 4.7|openai_compat|https://api.anthropic.com/v1|"
       "[\"claude-opus-4-7\"]|[\"claude-opus-4-7\"]|32|ANTHROPIC_API_KEY",
       15.0, 75.0},
      {"deepseek-chat|DeepSeek Chat|openai_compat|https://api.deepseek.com/v1|[\"deepseek-chat\"]|"
       "[\"deepseek-chat\"]|40|DEEPSEEK_API_KEY",
       0.27, 1.1},
      {"qwen-max|Qwen Max|openai_compat|https://dashscope.aliyuncs.com/compatible-mode/v1|[\"qwen-max\"]|"
       "[\"qwen-max\"]|50|DASHSCOPE_API_KEY",
       0.4, 1.2},
      {"glm-4|Zhipu GLM-4|openai_compat|https://open.bigmodel.cn/api/paas/v4|[\"glm-4\"]|[\"glm-4\"]|60|"
       "ZHIPU_API_KEY",
       0.5, 1.5},
      {"gemini-2.5-pro|Gemini 2.5 Pro|openai_compat|https://generativelanguage.googleapis.com/v1beta/openai|"
       "[\"gemini-2.5-pro\"]|[\"gemini-2.5-pro\"]|70|GOOGLE_API_KEY",
       1.25, 10.0},
      {"gemini-2.0-flash|Gemini 2.0 Flash|openai_compat|https://generativelanguage.googleapis.com/v1beta/openai|"
       "[\"gemini-2.0-flash\"]|[\"gemini-2.0-flash\"]|71|GOOGLE_API_KEY",
       0.1, 0.4},
      {"minimax-system|minimax|minimax|https://api.minimaxi.com|[\"MiniMax-M1\",\"MiniMax-M2\",\"MiniMax-M2.1\","
       "\"MiniMax-M2.5\",\"MiniMax-M2.7\",\"MiniMax-M3\",\"abab6.5-chat\"]|[]|200|MINIMAX_API_KEY",
       std::nullopt, std::nullopt},
  };
  auto rows = pool().run_blocking([](Connection& c) {
    std::vector<Row> out;
    // One concatenated string covers eight columns in a single comparison. A NULL in a || chain
    // makes the whole result NULL, so api_key_env goes through coalesce and shows as "-" for the
    // row without one. The fourth column is true only when api_key and verified_models are both
    // NULL.
    auto st = c.prepare(
        "SELECT id || '|' || name || '|' || kind || '|' || endpoint || '|' || models || '|' || "
        "default_for_models || '|' || fallback_order || '|' || coalesce(api_key_env, '-'), "
        "cost_per_1k_input_usd, cost_per_1k_output_usd, api_key IS NULL AND verified_models IS NULL "
        "FROM llm_providers ORDER BY fallback_order");
    while (st.step()) {
      // The row's text goes into the failure message, so a seed carrying a key or a model list is
      // named.
      EXPECT_TRUE(st.get_bool(3)) << st.get_text(0);
      out.push_back({st.get_text(0), st.get<Price>(1), st.get<Price>(2)});
    }
    return out;
  });
  // ASSERT keeps the index loop below inside both vectors.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].fields, expected[i].fields);
    // Exact double equality: a price such as 0.15 matches only if it is stored and read back as
    // the same double as the literal.
    EXPECT_EQ(rows[i].input, expected[i].input) << expected[i].fields;
    EXPECT_EQ(rows[i].output, expected[i].output) << expected[i].fields;
  }
}

// Reads the migrated file with the separate command-line tool, so the schema and seeds are checked
// outside the store's own connection code.
TEST_F(MigratedStore, SqliteCommandLineToolSeesSchemaAndSeeds) {
  if (!have_sqlite3_cli()) GTEST_SKIP() << "sqlite3 command-line tool not installed";
  const std::string file = dir_.file("store.db");
  // The tool prints one id per line, and the ids must come in the same fallback order as the
  // seeded-provider test.
  EXPECT_EQ(sqlite3_cli(file, "SELECT id FROM llm_providers ORDER BY fallback_order;"),
            "ollama-local\nopenai-gpt-4o\nopenai-gpt-4o-mini\nanthropic-claude-sonnet-4-6\n"
            "anthropic-claude-haiku-4-5\nanthropic-claude-opus-4-7\ndeepseek-chat\nqwen-max\nglm-4\n"
            "gemini-2.5-pro\ngemini-2.0-flash\nminimax-system\n");
  // In the tool's default list output, columns are joined by '|', so 42 rows numbered 1 to 42
  // print as "42|1|42".
  EXPECT_EQ(sqlite3_cli(file, "SELECT count(*), min(version), max(version) FROM schema_migrations;"), "42|1|42\n");
  // .schema prints the stored CREATE text. It must show the quoted table name and the partial
  // unique index that applies only to rows where archived is false.
  auto schema = sqlite3_cli(file, ".schema personas");
  EXPECT_NE(schema.find("CREATE TABLE IF NOT EXISTS \"personas\""), std::string::npos) << schema;
  EXPECT_NE(schema.find("CREATE UNIQUE INDEX personas_active_name_idx ON personas (name) WHERE NOT archived;"),
            std::string::npos)
      << schema;
  EXPECT_NE(sqlite3_cli(file, ".schema loops").find("CREATE UNIQUE INDEX loops_one_live_per_session"),
            std::string::npos);
}

// Runs rows that break each kind of constraint and checks which StorageError kind, and for some
// cases which exact message, each failure maps to. It also checks that a missing row is NotFound.
TEST_F(MigratedStore, ConstraintFailuresMapToStorageErrors) {
  pool().run_blocking([](Connection& c) {
    // The setup rows that later cases collide with or depend on: a user with email a@x, a session
    // sess_1, and a persona 'lead' attached to that session.
    c.execute(
        "INSERT INTO users (id, email, display_name) VALUES ('usr_1', 'a@x', 'A');"
        "INSERT INTO sessions (id, user_id, model) VALUES ('sess_1', 'nobody', 'm');"
        "INSERT INTO personas (id, name) VALUES ('p1', 'lead');"
        "INSERT INTO session_personas (session_id, persona_id) VALUES ('sess_1', 'p1');");
  });
  struct Case {
    const char* name;
    const char* sql;
    StorageError::Kind kind;
    const char* message;  // exact payload, or empty for "any"
  };
  // Unique columns, primary keys and unique indexes map to DuplicateKey, and foreign keys map to
  // ForeignKey. CHECK and NOT NULL failures only need to be Database kind, so their message is
  // left empty.
  const Case cases[] = {
      {"unique column", "INSERT INTO users (id, email, display_name) VALUES ('usr_2', 'a@x', 'B')",
       StorageError::Kind::DuplicateKey, "UNIQUE constraint failed: users.email"},
      {"primary key", "INSERT INTO sessions (id, user_id, model) VALUES ('sess_1', 'u', 'm')",
       StorageError::Kind::DuplicateKey, "UNIQUE constraint failed: sessions.id"},
      {"seeded provider name under another id",
       "INSERT INTO llm_providers (id, name, kind, endpoint) VALUES ('prov_x', 'OpenAI GPT-4o', 'openai_compat', 'e')",
       StorageError::Kind::DuplicateKey, "UNIQUE constraint failed: llm_providers.name"},
      {"two active personas with one name", "INSERT INTO personas (id, name) VALUES ('p2', 'lead')",
       StorageError::Kind::DuplicateKey, "UNIQUE constraint failed: personas.name"},
      {"message of no session",
       "INSERT INTO messages (id, session_id, role, content) VALUES ('msg_1', 'sess_none', 'user', '[]')",
       StorageError::Kind::ForeignKey, "FOREIGN KEY constraint failed"},
      {"deleting an attached persona", "DELETE FROM personas WHERE id = 'p1'", StorageError::Kind::ForeignKey,
       "FOREIGN KEY constraint failed"},
      {"check", "INSERT INTO hotl_decisions (id, request_id, verdict, decided_by) VALUES ('d', 'r', 'maybe', 'o')",
       StorageError::Kind::Database, ""},
      {"not null", "INSERT INTO users (id, display_name) VALUES ('usr_3', 'C')", StorageError::Kind::Database, ""},
  };
  // Each case runs in its own run_blocking call. A failing case reports through ADD_FAILURE and
  // the loop goes on to the next one.
  for (const auto& c : cases) {
    try {
      pool().run_blocking([&](Connection& conn) { conn.prepare(c.sql).execute(); });
      ADD_FAILURE() << c.name << ": should fail";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      // An empty message has '\0' as its first character, so only the kind is checked for those
      // cases.
      if (*c.message) {
        EXPECT_EQ(e.message(), c.message) << c.name;
      }
    }
  }
  try {
    pool().run_blocking([](Connection& c) {
      // The query matches no row, and step_one must report that as NotFound rather than return.
      auto st = c.prepare("SELECT title FROM sessions WHERE id = ?1");
      st.bind(1, "sess_missing");
      st.step_one();
    });
    FAIL() << "no such session";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::NotFound);
  }
  // Archiving frees a name.
  pool().run_blocking([](Connection& c) {
    // Both inserts must succeed. The name index applies only to rows where archived is false, so
    // any number of archived 'lead' personas can share the name that p1 holds. A throw here fails
    // the test.
    c.execute(
        "INSERT INTO personas (id, name, archived) VALUES ('p3', 'lead', TRUE);"
        "INSERT INTO personas (id, name, archived) VALUES ('p4', 'lead', TRUE);");
  });
}
