// Keyword matching: relates a free-text goal to personas and teams without a
// model call.
//
// A text becomes a set of keywords: runs of letters and digits, each
// character lower-cased by its full Unicode mapping, and every pair of
// adjacent CJK ideographs (U+4E00-U+9FFF, U+3400-U+4DBF). Everything else
// separates words. Relevance is the number of keywords two sets share,
// weighted by where they were found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "personas/personas.h"

namespace kestrune::personas {

using KeywordSet = std::unordered_set<std::string>;

// A letter or digit: ASCII alphanumerics, and beyond ASCII the Alphabetic
// property or the categories Nd, Nl, No. Bytes that are not UTF-8 separate.
KeywordSet tokenize_keywords(std::string_view text);

// The number of keywords present in both sets.
uint64_t count_common_keywords(const KeywordSet& a, const KeywordSet& b);

// count_common_keywords(keywords, tokenize_keywords(text)), without building
// the text's set.
uint64_t count_keywords_in(const KeywordSet& keywords, std::string_view text);

// 2 x shared with the team's name + shared with its description + shared
// with the union of the members' names.
uint64_t team_keyword_score(const KeywordSet& goal, const Team& team, const std::vector<Persona>& members);

// The personas of `personas` (in that order, each once) whose id is one of
// the team's members.
std::vector<Persona> team_members_in(const std::vector<Persona>& personas, const Team& team);

// The team's score over its members among `personas`, and the team only when
// the score is above zero.
std::pair<uint64_t, std::optional<Team>> score_team(const KeywordSet& goal, const std::vector<Persona>& personas,
                                                    const Team& team);

}  // namespace kestrune::personas
