// The MCP server registry on a real store: exact round trips of argument
// lists, the stored JSON form, ordering, constraints, and rows damaged by
// other writers.
#include <gtest/gtest.h>

#include <functional>

#include "repositories/store_and_log_capture.h"
#include "storage/repositories/mcp_servers.h"
#include "storage/repositories/timestamps.h"

namespace mcp_servers_test {

using namespace kestrune;
using namespace kestrune::storage;
using storage::testing::log_capture::MigratedStore;
using storage::testing::log_capture::run_async;

namespace {

// Instants within one fixed minute; the dereference relies on the civil fields being valid.
types::Timestamp at(int second, uint32_t nanos = 0) { return *types::Timestamp::from_civil(2025, 3, 1, 9, 30, second, nanos); }

// A stdio record with a command and sub-second instants. args, env_keys and endpoint keep their
// defaults, which the defaults test shows store as [] and NULL.
McpServerRecord server(std::string id, std::string name, std::string version) {
  McpServerRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.version = std::move(version);
  r.transport = types::McpTransport::Stdio;
  r.command = "npx";
  r.created_at = at(0, 250'000'000);
  r.updated_at = at(1, 123'456'000);
  return r;
}

// Returns the kind of the StorageError that f throws. If f returns normally, it records a test
// failure and returns Unsupported only so there is something to return. Any other exception type
// propagates.
StorageError::Kind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no StorageError";
  return StorageError::Kind::Unsupported;
}

class McpServerStore : public ::testing::Test {
 protected:
  MigratedStore store;
  // Declared after store so the pool exists before the repository is built from it.
  SqliteMcpServerRepository repo{store.pool};

  void insert(McpServerRecord r) { run_async(repo.insert_mcp_server(std::move(r))); }
  std::optional<McpServerRecord> get(std::string id) { return run_async(repo.get_mcp_server(std::move(id))); }
  std::vector<McpServerRecord> list() { return run_async(repo.list_mcp_servers()); }
};

TEST_F(McpServerStore, ArgumentsRoundTripExactlyAndAreStoredAsCompactJson) {
  auto r = server("mcp_1", "files", "1.0.0");
  // Covers a blank, quotes, backslashes, CR/LF, a tab, multi-byte UTF-8, a low control byte, DEL,
  // a solidus, an embedded NUL kept by the length-8 constructor, and an empty string.
  r.args = {"a b", "say \"hi\"", "C:\\dir\\", "line1\nline2\r\n", "tab\there", "h\u00e9llo \u2713 \xF0\x9F\x98\x80",
            "bell\x01", "del\x7f", "a/b", std::string("nul\0byte", 8), ""};
  r.env_keys = {"GITHUB_TOKEN", "HOME"};
  r.endpoint = "http://127.0.0.1:9000/mcp";
  r.enabled = false;
  insert(r);

  EXPECT_EQ(get("mcp_1"), r);
  EXPECT_EQ(list(), std::vector<McpServerRecord>{r});
  // Quote, backslash and control characters escaped; blank, solidus, DEL
  // and non-ASCII text kept as they are.
  EXPECT_EQ(store.text("SELECT args FROM mcp_servers WHERE id = 'mcp_1'"),
            "[\"a b\",\"say \\\"hi\\\"\",\"C:\\\\dir\\\\\",\"line1\\nline2\\r\\n\",\"tab\\there\","
            "\"h\u00e9llo \u2713 \xF0\x9F\x98\x80\",\"bell\\u0001\",\"del\x7f\",\"a/b\",\"nul\\u0000byte\",\"\"]");
  EXPECT_EQ(store.text("SELECT env_keys FROM mcp_servers WHERE id = 'mcp_1'"), "[\"GITHUB_TOKEN\",\"HOME\"]");
  // The flag is stored as integer 0.
  EXPECT_EQ(store.text("SELECT enabled FROM mcp_servers WHERE id = 'mcp_1'"), "0");
  EXPECT_EQ(store.text("SELECT transport || ' ' || created_at || ' ' || updated_at FROM mcp_servers"),
            "stdio 2025-03-01T09:30:00.250+00:00 2025-03-01T09:30:01.123456+00:00");
  // Insert never writes auth, so the column stays SQL NULL.
  EXPECT_EQ(store.text("SELECT auth FROM mcp_servers WHERE id = 'mcp_1'"), "NULL");
}

TEST_F(McpServerStore, EmptyListsAndAbsentFieldsStoreTheirDefaults) {
  auto r = server("mcp_1", "bare", "1.0.0");
  r.transport = types::McpTransport::Http;
  r.command.reset();
  insert(r);
  // Empty lists are stored as [], and absent optionals as SQL NULL, which quote renders as NULL.
  EXPECT_EQ(store.text("SELECT args || env_keys || quote(command) || quote(endpoint) FROM mcp_servers"), "[][]NULLNULL");
  EXPECT_EQ(get("mcp_1"), r);
}

TEST_F(McpServerStore, RowWrittenByColumnDefaultsReadsBack) {
  // Only id, name and transport are given; every other column takes the table's default.
  store.exec("INSERT INTO mcp_servers (id, name, transport) VALUES ('mcp_d', 'defaults', 'sse')");
  auto r = get("mcp_d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "0.0.0");
  EXPECT_EQ(r->transport, types::McpTransport::Sse);
  EXPECT_TRUE(r->args.empty());
  EXPECT_TRUE(r->env_keys.empty());
  EXPECT_FALSE(r->command);
  EXPECT_TRUE(r->enabled);
  auto text = store.text("SELECT created_at FROM mcp_servers");
  // The default created_at text ends in Z, unlike the repository's +00:00 form, yet it must parse
  // to the same instant the repository reads.
  ASSERT_TRUE(text.ends_with("Z")) << text;
  EXPECT_EQ(r->created_at, parse_stored_timestamp(text));
}

TEST_F(McpServerStore, ListsByNameThenVersionAsText) {
  insert(server("mcp_1", "b", "1.0.0"));
  insert(server("mcp_2", "a", "1.0.0"));
  insert(server("mcp_3", "a", "0.9.0"));
  insert(server("mcp_4", "c", "9.0"));
  insert(server("mcp_5", "c", "10.0"));
  std::vector<std::string> ids;
  for (auto& r : list()) ids.push_back(r.id);
  // Version compares as text, so 10.0 sorts before 9.0 and mcp_5 precedes mcp_4.
  EXPECT_EQ(ids, (std::vector<std::string>{"mcp_3", "mcp_2", "mcp_1", "mcp_5", "mcp_4"}));
}

TEST_F(McpServerStore, NameAndVersionAreUnique) {
  insert(server("mcp_1", "files", "1.0.0"));
  try {
    insert(server("mcp_2", "files", "1.0.0"));
    FAIL() << "second insert accepted";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::DuplicateKey);
    // The message names both columns of the unique pair.
    EXPECT_NE(std::string(e.what()).find("mcp_servers.name, mcp_servers.version"), std::string::npos) << e.what();
  }
  // Reusing an id under a new name is also a duplicate.
  EXPECT_EQ(kind_of([&] { insert(server("mcp_1", "other", "1.0.0")); }), StorageError::Kind::DuplicateKey);
  // The same name with another version is allowed, which leaves two rows.
  insert(server("mcp_3", "files", "1.1.0"));
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(McpServerStore, MissingRowsAreNoErrorAndDeleteCascadesToTokens) {
  EXPECT_FALSE(get("mcp_none"));
  // Deleting an id that does not exist throws nothing.
  run_async(repo.delete_mcp_server("mcp_none"));

  insert(server("mcp_1", "remote", "1.0.0"));
  store.exec(
      "INSERT INTO mcp_oauth_tokens (id, server_id, access_token, expires_at) "
      "VALUES ('tok_1', 'mcp_1', 'x', '2030-01-01T00:00:00Z')");
  // Deleting the server also removes its token row through the foreign key.
  run_async(repo.delete_mcp_server("mcp_1"));
  EXPECT_FALSE(get("mcp_1"));
  EXPECT_EQ(store.count("SELECT count(*) FROM mcp_oauth_tokens"), 0);
}

TEST_F(McpServerStore, AuthColumnIsLeftAlone) {
  insert(server("mcp_1", "remote", "1.0.0"));
  // A value written straight into auth is not part of the read record, which still equals a fresh
  // server().
  store.exec("UPDATE mcp_servers SET auth = '{\"kind\":\"bearer\"}'");
  auto r = get("mcp_1");
  EXPECT_EQ(r, server("mcp_1", "remote", "1.0.0"));
}

// A row damaged by another writer fails get and the whole listing, but can
// still be deleted.
TEST_F(McpServerStore, DamagedRowsFailReads) {
  struct Case {
    const char* what;
    const char* set;
    StorageError::Kind kind;
    const char* display;  // empty: not checked
  };
  // The kinds split three ways: a bad enum text is InvalidArgument, well-formed JSON of the wrong
  // shape is Serialization, and text that is not JSON, 200 nested brackets, a text flag or an
  // unreadable instant are Database.
  const Case cases[] = {
      {"transport in capitals", "transport = 'STDIO'", StorageError::Kind::InvalidArgument,
       "invalid argument: unknown mcp transport: STDIO"},
      {"args an object", "args = '{\"a\":1}'", StorageError::Kind::Serialization,
       "serialization error: invalid type: map, expected a sequence"},
      {"env_keys holding a number", "env_keys = '[\"A\",5]'", StorageError::Kind::Serialization,
       "serialization error: invalid type: integer `5`, expected a string"},
      {"args not JSON", "args = 'not json'", StorageError::Kind::Database, ""},
      {"args nested too deep", "args = printf('%.200c', '[') || printf('%.200c', ']')",
       StorageError::Kind::Database, ""},
      {"enabled as text", "enabled = 'yes'", StorageError::Kind::Database, ""},
      {"created_at unreadable", "created_at = 'yesterday'", StorageError::Kind::Database, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table holding one good row and one damaged row.
    store.exec("DELETE FROM mcp_servers");
    insert(server("mcp_ok", "a", "1.0.0"));
    insert(server("mcp_bad", "b", "1.0.0"));
    store.exec(std::string("UPDATE mcp_servers SET ") + c.set + " WHERE id = 'mcp_bad'");
    try {
      get("mcp_bad");
      ADD_FAILURE() << "get succeeded";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // Only cases with a display text compare the whole message.
      if (*c.display) {
        EXPECT_STREQ(e.what(), c.display);
      }
    }
    // The listing fails with the same kind as the single get.
    EXPECT_EQ(kind_of([&] { list(); }), c.kind);
    EXPECT_TRUE(get("mcp_ok"));
    // The damaged row can still be deleted, after which the listing succeeds with one row.
    run_async(repo.delete_mcp_server("mcp_bad"));
    EXPECT_EQ(list().size(), 1u);
  }
}

TEST_F(McpServerStore, RefusesEnvironmentValuesAndTextThatIsNotUtf8) {
  const std::string secret = "ghp_0123456789abcdef";
  // An entry with '=', an empty entry and one with an embedded NUL are each refused as
  // InvalidArgument.
  for (std::string entry : {"GITHUB_TOKEN=" + secret, std::string(), std::string("A\0B", 3)}) {
    auto r = server("mcp_1", "files", "1.0.0");
    r.env_keys = {"HOME", entry};
    try {
      insert(r);
      ADD_FAILURE() << "accepted env_keys entry of " << entry.size() << " bytes";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageError::Kind::InvalidArgument);
      // The error text must not echo the value after the equals sign.
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
  auto r = server("mcp_1", "files", "1.0.0");
  // \xC3 opens a two-byte UTF-8 sequence with nothing after it, so the arguments cannot be encoded
  // and the insert fails as Serialization.
  r.args = {"ok", "bad \xC3"};
  EXPECT_EQ(kind_of([&] { insert(r); }), StorageError::Kind::Serialization);
  // None of the refused inserts left a row.
  EXPECT_EQ(store.count("SELECT count(*) FROM mcp_servers"), 0);
}

}  // namespace

}  // namespace mcp_servers_test
