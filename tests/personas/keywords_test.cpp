/*
 * Tests keyword tokenizing and keyword scoring of teams. The tokenizer lower-cases text and splits
 * it on characters that are not letters or digits. It emits runs of ideographs as overlapping
 * two-character pairs and deduplicates its output. count_keywords_in must agree with tokenizing
 * the text and counting the common keywords. From the cases, a team scores 2 per goal keyword in
 * its name, 1 per keyword in its description and 1 per keyword found in any member's name.
 */
#include "personas/keywords.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace kestrune::personas;

// Copying into a std::set makes the comparison independent of the KeywordSet's iteration order.
std::set<std::string> sorted(const KeywordSet& s) { return {s.begin(), s.end()}; }

Uuid id_of(uint8_t n) {
  Uuid id{};
  id[15] = n;
  return id;
}

Persona persona(uint8_t n, std::string name) {
  Persona p;
  p.id = id_of(n);
  p.name = std::move(name);
  return p;
}

// The lead is the first member, and every team shares id 200.
Team team(std::string name, std::string description, std::vector<Uuid> members) {
  Team t;
  t.id = id_of(200);
  t.name = std::move(name);
  t.description = std::move(description);
  t.member_persona_ids = std::move(members);
  if (!t.member_persona_ids.empty()) t.lead_persona_id = t.member_persona_ids.front();
  return t;
}

// Examples: "数据分析" yields the pairs 数据, 据分 and 分析. A lone ideograph such as 数, or the single
// ideographs on each side of "中a文", yields nothing.
TEST(Keywords, TokenizerCutsWordsAndIdeographPairs) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Deploy the Kubernetes cluster!", {"deploy", "the", "kubernetes", "cluster"}},
      {"snake_case e-mail don't", {"snake", "case", "e", "mail", "don", "t"}},
      {"Route66 no.7", {"route66", "no", "7"}},
      {"数据分析", {"数据", "据分", "分析"}},
      {"数", {}},
      {"分析abc数据", {"分析", "abc", "数据"}},
      {"中a文", {"a"}},
      {"!?  ... \t😀🚀 — ", {}},
      // Full-width letters and digits are word characters and keep their width.
      {"ＡＢＣ１２", {"ａｂｃ１２"}},
      // One character may lower-case into two (İ -> i + combining dot).
      {"İstanbul", {"i\xCC\x87stanbul"}},
      // Other scripts, kana and superscript digits are letters and digits.
      {"Ελλάδα ひらがな x²", {"ελλάδα", "ひらがな", "x²"}},
      {"API api Api", {"api"}},
  };
  // The goal holds keywords from many cases, so the count comparison is checked on both empty and
  // non-empty overlaps.
  const KeywordSet goal = tokenize_keywords("deploy 数据分析 mail 7 abc api x² ἰ i\xCC\x87stanbul");
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(tokenize_keywords(c.text)), c.want) << c.text;
    // Counting against a set without building the text's own set agrees.
    EXPECT_EQ(count_keywords_in(goal, c.text), count_common_keywords(goal, tokenize_keywords(c.text))) << c.text;
  }
  // Repeats of a keyword count once: deploy and 数据 give 2.
  EXPECT_EQ(count_keywords_in(goal, "Deploy deploy DEPLOY 数据 数据"), 2u);
}

// The fourth case adds up as 2 for the name, 1 for the description and 1 for the member name
// "Kubernetes admin", giving 4.
TEST(Keywords, TeamScoresWeighNameDescriptionAndMemberNames) {
  const KeywordSet goal = tokenize_keywords("kubernetes");
  const std::vector<Persona> people = {persona(1, "Kubernetes admin"), persona(2, "writer")};
  struct Case {
    Team t;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {team("Kubernetes crew", "", {id_of(2)}), 2},
      {team("crew", "we run kubernetes", {id_of(2)}), 1},
      {team("crew", "", {id_of(1), id_of(2)}), 1},
      {team("KUBERNETES", "kubernetes", {id_of(1)}), 4},
      {team("crew", "", {id_of(9)}), 0},  // member not listed: name and description only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(team_keyword_score(goal, c.t, team_members_in(people, c.t)), c.want) << c.t.name;
    // score_team returns a chosen value exactly when the score is positive.
    auto [score, chosen] = score_team(goal, people, c.t);
    EXPECT_EQ(score, c.want);
    EXPECT_EQ(chosen.has_value(), c.want > 0);
  }
  // The name 数据平台 yields 数据, 据平 and 平台. It shares one keyword, 数据, with the goal, and name matches
  // count twice, so the score is 2.
  EXPECT_EQ(score_team(tokenize_keywords("数据分析"), people, team("数据平台", "", {})).first, 2u);
  EXPECT_EQ(score_team(tokenize_keywords("!!"), people, team("x", "y", {id_of(1)})).first, 0u);
}

// Members come out in the order of the people list (c, a, b), not the team's id order, and the
// repeated id 1 appears once.
TEST(Keywords, MembersFollowTheListOrderAndCountOnce) {
  const std::vector<Persona> people = {persona(3, "c"), persona(1, "a"), persona(2, "b")};
  Team t = team("t", "", {id_of(1), id_of(2), id_of(3), id_of(1)});
  std::vector<std::string> names;
  for (const Persona& p : team_members_in(people, t)) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  // A keyword shared by several member names counts once.
  const std::vector<Persona> twins = {persona(1, "ops bot"), persona(2, "ops helper")};
  EXPECT_EQ(score_team(tokenize_keywords("ops"), twins, team("t", "", {id_of(1), id_of(2)})).first, 1u);
}

}  // namespace
