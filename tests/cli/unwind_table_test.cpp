// The program's unwind table: an exception can only reach its handler through
// functions the unwinder finds an entry for. The unwinder looks a return
// address up in a table sorted by start address that keeps one entry per
// address, so an entry of zero length (an empty cold part split off a
// function) placed where another function starts hides that function: an
// exception thrown through it ends the program in std::terminate.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "run_binary.h"

namespace unwind_table_test {

struct Entry {
  unsigned long begin = 0;
  unsigned long end = 0;
};

// The frame description entries readelf lists for `program`.
std::vector<Entry> frame_entries(const std::string& program) {
  std::string command = "readelf -W --debug-dump=frames '" + program + "' 2>&1";
  std::vector<Entry> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "00000018 0000000000000014 0000001c FDE cie=00000000 pc=0000000000002280..00000000000022a2"
    std::string_view text(line);
    auto pc = text.find(" pc=");
    if (text.find(" FDE ") == std::string_view::npos || pc == std::string_view::npos) continue;
    text.remove_prefix(pc + 4);
    auto dots = text.find("..");
    if (dots == std::string_view::npos) continue;
    out.push_back({std::stoul(std::string(text.substr(0, dots)), nullptr, 16),
                   std::stoul(std::string(text.substr(dots + 2)), nullptr, 16)});
  }
  ::pclose(p);
  return out;
}

TEST(ProgramUnwindTable, EveryFunctionHasAnEntryOfItsOwn) {
  const std::string& program = kestrune::testing::kestrune_binary();
  auto entries = frame_entries(program);
  ASSERT_GT(entries.size(), 1000u) << "no unwind table read from " << program;
  std::map<unsigned long, int> at;
  std::vector<std::string> empty, shared;
  for (const auto& e : entries) {
    if (e.end == e.begin) empty.push_back(fmt::format("{:#x}", e.begin));
    if (++at[e.begin] == 2) shared.push_back(fmt::format("{:#x}", e.begin));
  }
  EXPECT_TRUE(empty.empty()) << empty.size() << " entries of zero length in " << program << ", the first at "
                             << (empty.empty() ? "" : empty.front());
  EXPECT_TRUE(shared.empty()) << shared.size() << " addresses with two entries in " << program << ", the first "
                              << (shared.empty() ? "" : shared.front());
}

}  // namespace unwind_table_test
