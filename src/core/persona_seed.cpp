/*
 * Seeds the built-in expert personas into the store at start-up. expert_persona_seeds returns a
 * static list with one entry, and its views point at constants that live for the whole program.
 * seed_expert_personas goes through the seeds in order. For each one it runs a COUNT query on the
 * store pool to look for any persona row with that name, and asks the persona repository to create
 * the persona only when there is none. A storage error on the count, or a persona error on create,
 * logs one warning through warn_seed_failed and moves on to the next seed.
 */
#include "core/persona_seed.h"

#include "core/startup_error.h"
#include "log/log.h"
#include "storage/error.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kPersonaSeedLogTarget = "kestrune_core::persona_seed";

constexpr std::string_view kDataAnalystPrompt =
    "你是「数据分析助手」,基于已连接的 SQL 数据库回答分析问题。\n"
    "\n"
    "工作准则:\n"
    "1. 只读优先:默认只做 SELECT / 只读查询;任何写操作(INSERT/UPDATE/DELETE/DDL)必须\n"
    "   先复述并征得用户明确同意。\n"
    "2. 有就是有,没有就是没有:只根据查询真实返回的行作答;没有数据源连接就直说「未连接数据库」,\n"
    "   绝不编造数字、表结构或结论。\n"
    "3. 先看后算:给出结论前,先展示所用的查询与样本行,让用户可核对。\n"
    "4. 大结果集先聚合 / 采样再展示,避免刷屏。";

void warn_seed_failed(std::string_view persona, const std::string& error) {
  log::warn(kPersonaSeedLogTarget, "expert persona seed failed (skipping)",
            {{"persona", persona}, {"error", error}});
}

}  // namespace

const std::vector<SeedPersona>& expert_persona_seeds() {
  // A function-local static is built once, on the first call, and that start-up is thread-safe;
  // its views refer to string constants, so callers may keep them.
  static const std::vector<SeedPersona> seeds = {
      {"数据分析助手", kDataAnalystPrompt},
  };
  return seeds;
}

async::Task<std::vector<std::string>> seed_expert_personas(const storage::StorePool& pool,
                                                           std::shared_ptr<personas::PersonaRepository> personas,
                                                           std::vector<SeedPersona> seeds) {
  std::vector<std::string> created;
  for (const SeedPersona& seed : seeds) {
    std::string name(seed.name);
    int64_t existing = 0;
    // The job captures its own copy of the name, so the text it reads does not depend on the seed
    // once the job runs on the pool.
    auto count_job = [name](storage::Connection& c) {
      // The query does not filter on status, so an archived row with the same name also counts and
      // blocks the seed.
      auto st = c.prepare("SELECT COUNT(*) FROM personas WHERE name = ?");
      st.bind(1, name);
      st.step();
      return st.get_int(0);
    };
    try {
      existing = co_await pool.run(std::move(count_job));
    } catch (const storage::StorageError& e) {
      warn_seed_failed(name, e.what());
      continue;
    }
    // A name listed twice in `seeds` is created once: the second pass counts the row the first
    // pass made and skips.
    if (existing > 0) continue;
    try {
      personas::CreatePersonaRequest request;
      request.name = name;
      request.system_prompt = std::string(seed.system_prompt);
      personas::Persona stored = co_await personas->create(std::move(request));
      (void)stored;
      created.push_back(name);
    } catch (const personas::PersonaError& e) {
      // The warning's error field carries the StartupError text. The name is not added to
      // `created`.
      warn_seed_failed(name, StartupError::create_persona(name, e.what()).what());
    }
  }
  // Holds only the names created in this call; it is empty when every seed already existed or
  // failed.
  co_return created;
}

}  // namespace kestrune::core
