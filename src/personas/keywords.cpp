/*
 * Turns text into lower-cased keywords and compares keyword sets to score teams against a goal
 * without any model call. for_each_keyword is the single scanner: tokenize_keywords collects its
 * output into a set, and count_keywords_in matches it against an existing set without building
 * one. The scoring functions combine three counts, with the team name weighted twice.
 * member_pointers resolves a team's member ids against a persona list for both team_members_in and
 * score_team. All ICU access goes through types::icu_library().
 */
#include "personas/keywords.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "types/icu.h"


namespace kestrune::personas {

namespace {

// Only these two ranges count as ideographs; the scanner takes them out of words and pairs them
// instead, so is_word_char is asked only about other characters.
bool is_cjk_ideograph(UChar32 c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

bool is_word_char(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto& icu = types::icu_library();
  if (icu.has_binary_property(c, UCHAR_ALPHABETIC)) return true;
  int8_t category = icu.char_type(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  // A code point that cannot be encoded, such as a surrogate or one above U+10FFFF, sets error and
  // appends nothing, so that character is dropped.
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

// The full lower-case mapping of one character (one may become several).
void append_lower(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  // Builds the UTF-16 form of c, one or two units, because ICU's string lower-casing takes UTF-16
  // input.
  U16_APPEND(src, src_len, 2, c, error);
  (void)error;
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const auto& icu = types::icu_library();
  // The string API gives the full mapping: U+0130 becomes two code points, i plus a combining dot,
  // which the one-to-one to_lower cannot produce.
  int32_t n = icu.str_to_lower(dest, 8, src, src_len, "", &status);
  // n is the needed length even when it exceeds the buffer; in that case, or on any failure, the
  // one-to-one to_lower mapping is used instead.
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, icu.to_lower(c));
    return;
  }
  // Walks the UTF-16 result by code point and re-encodes each one as UTF-8 onto the word.
  for (int32_t i = 0; i < n;) {
    UChar32 mapped;
    U16_NEXT(dest, i, n, mapped);
    append_utf8(out, mapped);
  }
}

}  // namespace

namespace {

// The character before was no ideograph (code points are never negative).
constexpr UChar32 kNoIdeograph = -1;

// Calls `emit(keyword)` for every keyword of `text`, repeats included; the
// keyword text is only valid during the call.
template <typename Emit>
void for_each_keyword(std::string_view text, Emit&& emit) {
  std::string word;
  // Holds the last character only while it was an ideograph, so consecutive ideographs can be
  // paired.
  UChar32 previous_ideograph = kNoIdeograph;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto end_word = [&] {
    if (!word.empty()) {
      emit(word);
      word.clear();
    }
  };
  for (int32_t i = 0; i < length;) {
    // ASCII fast path: the common case needs no ICU call.
    if (s[i] < 0x80) {
      char b = static_cast<char>(s[i++]);
      if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
        word.push_back(b);
      } else if (b >= 'A' && b <= 'Z') {
        // Upper-case ASCII is folded by offset; for ASCII this equals the full lower-case mapping.
        word.push_back(static_cast<char>(b - 'A' + 'a'));
      } else {
        end_word();
      }
      // Any ASCII byte, letter or not, breaks a run of ideographs.
      previous_ideograph = kNoIdeograph;
      continue;
    }
    UChar32 c;
    // U8_NEXT advances i over one sequence; an ill-formed sequence yields a negative c, which the
    // checks below treat as a separator.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && !is_cjk_ideograph(c) && is_word_char(c)) {
      append_lower(word, c);
      previous_ideograph = kNoIdeograph;
      continue;
    }
    end_word();
    if (c >= 0 && is_cjk_ideograph(c)) {
      // For "ab中文字": "ab" is emitted when 中 arrives and 中 is remembered, then 文 emits "中文" and 字
      // emits "文字". A lone ideograph emits nothing.
      if (previous_ideograph != kNoIdeograph) {
        std::string pair;
        append_utf8(pair, previous_ideograph);
        append_utf8(pair, c);
        emit(pair);
      }
      previous_ideograph = c;
    } else {
      previous_ideograph = kNoIdeograph;
    }
  }
  // Flushes a word that runs to the end of the text.
  end_word();
}

}  // namespace

KeywordSet tokenize_keywords(std::string_view text) {
  KeywordSet out;
  for_each_keyword(text, [&](const std::string& k) { out.insert(k); });
  return out;
}

uint64_t count_keywords_in(const KeywordSet& keywords, std::string_view text) {
  // No keyword can match, so the text is not scanned at all.
  if (keywords.empty()) return 0;
  std::vector<const std::string*> found;
  for_each_keyword(text, [&](const std::string& k) {
    auto it = keywords.find(k);
    if (it == keywords.end()) return;
    // Each set keyword is one element, so its address identifies it. Keeping addresses counts each
    // distinct match once, however often the text repeats it.
    if (std::find(found.begin(), found.end(), &*it) == found.end()) found.push_back(&*it);
  });
  return found.size();
}

uint64_t count_common_keywords(const KeywordSet& a, const KeywordSet& b) {
  // Iterates the smaller set and looks up in the larger; each lookup adds 0 or 1 because a set
  // holds no repeats.
  const KeywordSet& small = a.size() <= b.size() ? a : b;
  const KeywordSet& large = a.size() <= b.size() ? b : a;
  uint64_t n = 0;
  for (const std::string& k : small) n += large.count(k);
  return n;
}

namespace {

uint64_t score_over_member_names(const KeywordSet& goal, const Team& team, const KeywordSet& member_names) {
  // Goal {legal, review}, name "Legal Team" (1), description "contract review" (1) and member
  // names {legal, counsel} (1) give 2*1 + 1 + 1 = 4.
  return 2 * count_keywords_in(goal, team.name) + count_keywords_in(goal, team.description) +
         count_common_keywords(goal, member_names);
}

// The personas of `personas` that are members of `team`, in list order, each once.
std::vector<const Persona*> member_pointers(const std::vector<Persona>& personas, const Team& team) {
  std::unordered_set<Uuid, UuidHash> wanted(team.member_persona_ids.begin(), team.member_persona_ids.end());
  std::vector<const Persona*> members;
  for (const Persona& p : personas) {
    // Erasing on the first match makes a persona listed twice count once; the result follows the
    // order of personas, not the team's member order.
    if (wanted.erase(p.id) > 0) members.push_back(&p);
  }
  return members;
}

}  // namespace

uint64_t team_keyword_score(const KeywordSet& goal, const Team& team, const std::vector<Persona>& members) {
  KeywordSet member_names;
  // merge moves in only keywords not yet present, so a word shared by several names counts once.
  for (const Persona& m : members) member_names.merge(tokenize_keywords(m.name));
  return score_over_member_names(goal, team, member_names);
}

std::vector<Persona> team_members_in(const std::vector<Persona>& personas, const Team& team) {
  std::vector<Persona> members;
  for (const Persona* p : member_pointers(personas, team)) members.push_back(*p);
  return members;
}

std::pair<uint64_t, std::optional<Team>> score_team(const KeywordSet& goal, const std::vector<Persona>& personas,
                                                    const Team& team) {
  KeywordSet member_names;
  for (const Persona* p : member_pointers(personas, team)) member_names.merge(tokenize_keywords(p->name));
  uint64_t score = score_over_member_names(goal, team, member_names);
  // A zero score returns no team, so the caller can drop teams unrelated to the goal.
  if (score == 0) return {0, std::nullopt};
  return {score, team};
}

}  // namespace kestrune::personas
