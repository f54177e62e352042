// Single start-up steps run in-process on a ServeContext.
#include <gtest/gtest.h>

#include <map>

#include "async/runtime.h"
#include "core/serve_steps.h"

using namespace kestrune;

namespace {

// The returned lookup owns its moved-in map. An absent name gives nullopt, which keeps "unset"
// apart from "set to empty".
types::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::filesystem::path skills_dir_with(std::map<std::string, std::string> vars) {
  settings::Settings s;
  async::Runtime rt({1, 1});
  return rt.run([&]() -> async::Task<std::filesystem::path> {
    // The context is built on the coroutine's own executor with the fake environment.
    // remaining_services_step fills in skills_dir.
    core::ServeContext ctx(s, co_await asio::this_coro::executor, env_of(vars));
    co_await core::remaining_services_step(ctx);
    co_return ctx.skills_dir;
  }());
}

}  // namespace

TEST(ServeSteps, SkillsDirectory) {
  // KESTRUNE_SKILLS_DIR wins as given: no trimming, raw bytes kept, even empty.
  EXPECT_EQ(skills_dir_with({{"KESTRUNE_SKILLS_DIR", "/srv/skills"}, {"HOME", "/home/owner"}}), "/srv/skills");
  EXPECT_EQ(skills_dir_with({{"KESTRUNE_SKILLS_DIR", " rel \xFF"}}), " rel \xFF");
  EXPECT_EQ(skills_dir_with({{"KESTRUNE_SKILLS_DIR", ""}, {"HOME", "/home/owner"}}), "");
  // Without it, HOME + "/.kestrune/skills" is used; with neither, a relative ./.kestrune/skills.
  EXPECT_EQ(skills_dir_with({{"HOME", "/home/owner"}}), "/home/owner/.kestrune/skills");
  EXPECT_EQ(skills_dir_with({}), "./.kestrune/skills");
}
