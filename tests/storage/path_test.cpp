/*
 * Checks how resolve_db_path turns a configured store URL into a file path, and how
 * default_db_path builds the fallback from XDG_DATA_HOME and HOME. Each case pins the variables
 * with ScopedEnv, which restores or unsets them when it leaves scope, so cases cannot leak into
 * each other or into other tests.
 */
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/support.h"

using namespace kestrune::storage;
using kestrune::storage::testing::ScopedEnv;

TEST(ResolveDbPath, UrlForms) {
  // XDG_DATA_HOME is pinned so that every case falling back to the default expects the same def
  // path under /xdg.
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
  const std::string def = "/xdg/kestrune/data.db";
  struct Case {
    std::string url;
    std::string path;
  };
  const Case cases[] = {
      {"", def},
      {"   \t", def},
      {"default", def},
      {"  default \n", def},
      {"\u3000default\u00a0", def},  // Unicode white space is trimmed too
      {"DEFAULT", "DEFAULT"},
      {":memory:", def},
      {"sqlite::memory:", def},
      {"sqlite://:memory:", def},
      {"sqlite://", def},
      {"sqlite:", def},
      {"sqlite:///var/lib/store.db", "/var/lib/store.db"},
      {"sqlite://store.db", "store.db"},
      {"sqlite:store.db", "store.db"},
      {"sqlite:/store.db", "/store.db"},
      {"sqlite://default", "default"},
      {"sqlite:// store.db", " store.db"},
      {"/abs/x.db?mode=rwc", "/abs/x.db?mode=rwc"},
      {"rel/dir/x.db", "rel/dir/x.db"},
  };
  // The URL is printed inside brackets so that whitespace-only inputs stay visible in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(resolve_db_path(c.url).string(), c.path) << "url [" << c.url << "]";
}

TEST(DefaultDbPath, Environment) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string path;
  };
  // XDG_DATA_HOME is used untrimmed unless it is blank, empty or not UTF-8. Then HOME/.kestrune is
  // used, an empty HOME gives a relative path, and with neither variable set the result is a bare
  // data.db.
  const Case cases[] = {
      {"xdg wins", "/x", "/h", "/x/kestrune/data.db"},
      {"xdg with trailing slash", "/x/", "/h", "/x/kestrune/data.db"},
      {"xdg joined untrimmed", " /x", "/h", " /x/kestrune/data.db"},
      {"blank xdg", " \t", "/h", "/h/.kestrune/data.db"},
      {"empty xdg", "", "/h", "/h/.kestrune/data.db"},
      {"xdg not utf-8", "/x\xff", "/h", "/h/.kestrune/data.db"},
      {"no xdg", std::nullopt, "/h", "/h/.kestrune/data.db"},
      {"empty home", std::nullopt, "", ".kestrune/data.db"},
      {"neither", std::nullopt, std::nullopt, "data.db"},
  };
  for (const auto& c : cases) {
    // Both guards live inside the loop body, so each iteration restores the variables before the
    // next case sets its own.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(default_db_path().string(), c.path) << c.name;
  }
}
