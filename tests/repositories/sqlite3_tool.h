// The sqlite3 program as an outside reader and writer of a store's file.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::storage::testing {

// Runs `sql` with the sqlite3 tool on `path`; its standard output without
// the final line feed. The test fails when the tool does.
inline std::string sqlite3_tool(const std::string& path, const std::string& sql) {
  std::string command = "sqlite3 -bail '" + path + "' <<'SQL'\n" + sql + "\nSQL\n";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run sqlite3";
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << sql;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kestrune::storage::testing
