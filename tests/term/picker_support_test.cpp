/*
 * Tests the plain helpers behind the interactive setup picker: yes/no parsing with a default,
 * secret masking, the numbered provider menu, the region choice, usable-model collection, the
 * model list and the reader for the provider listing a route returns. The cases compare exact
 * strings, so any change to spacing or marker text must be made here too. providers() is one
 * fixture shared by the collection test and the model-list test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/picker_support.h"
#include "types/json.h"

namespace kestrune::term {
namespace {

// Answers are trimmed, including the ideographic space, and compared without regard to case.
// Anything not recognised, such as "yep", or anything blank falls back to default_answer.
TEST(ParseYesNo, AnswersAndDefaults) {
  struct Case {
    const char* answer;
    bool default_answer;
    bool expected;
  } cases[] = {
      {"  YES ", false, true}, {"y", false, true}, {"No", true, false}, {"n\n", true, false},
      {"yep", false, false},   {"yep", true, true}, {"", true, true},   {"\u3000y\u3000", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_yes_no(c.answer, c.default_answer), c.expected) << c.answer;
}

// Keys of four characters or fewer are bulleted in full. A longer key shows its last four
// characters and one bullet for each character before them. Length counts characters, not bytes,
// so the six-character mixed key gets 2 bullets and reports 6 chars.
TEST(MaskSecret, ShowsTheLastFourOfLongerKeysOnly) {
  std::string key40 = std::string(36, 'k') + "WXYZ";
  std::string bullets36;
  for (int i = 0; i < 36; ++i) bullets36 += "\u2022";
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {key40, bullets36 + "WXYZ (40 chars)"},
      {"abcd", "\u2022\u2022\u2022\u2022 (4 chars)"},
      {"abcde", "\u2022bcde (5 chars)"},
      {"", "(empty)"},
      {"\u00e9\u00e9\u7ea2\u96bc\u00e9\u00e9", "\u2022\u2022\u7ea2\u96bc\u00e9\u00e9 (6 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.key), c.expected);
}

// Names are padded to 22 columns, then one space. A longer name pushes only its own row. A row
// with the first flag set reads "key stored", a row with only the second flag reads "key via env",
// and a row with neither gets no marker. An empty model list prints "(no models)".
TEST(ProviderMenu, NumberedRowsWithKeyMarkers) {
  std::vector<ProviderMenuRow> rows{
      {"openai", {"gpt-4o", "gpt-4o-mini"}, true, true},
      {"ollama-local", {}, false, false},
      {"a-very-long-provider-name-x", {"m"}, false, true},
  };
  EXPECT_EQ(render_provider_menu(rows),
            "  1) openai                 gpt-4o, gpt-4o-mini [key stored]\n"
            "  2) ollama-local           (no models)\n"
            "  3) a-very-long-provider-name-x m [key via env]\n");
}

// Only "1" and "2" map to an endpoint, after trimming. "12" gives nullopt, so a longer answer is
// not taken by its first digit.
TEST(MinimaxRegion, OneOrTwoAfterTrimming) {
  EXPECT_EQ(minimax_endpoint_for_choice(" 2 "), "https://api.minimaxi.com");
  EXPECT_EQ(minimax_endpoint_for_choice("1"), "https://api.minimax.io");
  EXPECT_EQ(minimax_endpoint_for_choice("12"), std::nullopt);
  EXPECT_EQ(minimax_endpoint_for_choice(""), std::nullopt);
}

// Covers four cases: a keyed provider with a verified list, a keyed provider whose verified list
// is empty, a provider without a key, and a keyed provider with no models and no verified list at
// all.
std::vector<ProviderInfo> providers() {
  return {
      {"openai", true, {"gpt-4o", "gpt-4o-mini"}, std::vector<std::string>{"gpt-4o"}},
      {"groq", true, {"llama3", "gpt-4o"}, std::vector<std::string>{}},
      {"anthropic", false, {"claude"}, std::vector<std::string>{"claude"}},
      {"empty", true, {}, std::nullopt},
  };
}

// Traced: the first provider has a non-empty verified list, so it gives only gpt-4o and its
// gpt-4o-mini is skipped. The second has an empty verified list, so its models are used: llama3 is
// added and the repeated gpt-4o is dropped. The keyless provider gives nothing. An empty input
// gives an empty result.
TEST(UsableModels, VerifiedFirstThenModelsFirstOccurrenceWins) {
  EXPECT_EQ(collect_usable_models(providers()), (std::vector<std::string>{"gpt-4o", "llama3"}));
  EXPECT_TRUE(collect_usable_models({}).empty());
}

// The current model gets an arrow where the others are indented. A verified model gets a
// check-mark tag. A keyless provider's header and models say "no key". A provider with no models
// gets a placeholder line. With no providers at all, a setup hint replaces the list.
TEST(ModelList, MarksCurrentModelAndTags) {
  EXPECT_EQ(render_model_list(providers(), "llama3"),
            "configured models \u2014 switch with: /model <name>\n"
            "\n  openai [usable]\n"
            "      gpt-4o  (usable, \u2713verified)\n"
            "      gpt-4o-mini  (usable)\n"
            "\n  groq [usable]\n"
            "    \u2192 llama3  (usable)\n"
            "      gpt-4o  (usable)\n"
            "\n  anthropic [no key \u2014 add one in admin UI / `kestrune init`]\n"
            "      claude  (no key, \u2713verified)\n"
            "\n  empty [usable]\n"
            "    (no models listed)\n"
            "\nswitch with: /model <name>");
  EXPECT_EQ(render_model_list({}, ""),
            "no providers configured \u2014 run `kestrune serve` once to seed defaults, then `kestrune init` (or "
            "the admin UI) to add a key.\n  switch with: /model <name>");
}

// The reader keeps name, has_api_key, models and verified_models, and ignores id, kind and
// fallback_order. Missing members default to false, an empty list and nullopt. A null
// verified_models also gives nullopt. Whitespace after the array is accepted.
TEST(ProviderListing, ReadsWhatTheRouteSends) {
  auto got = read_provider_infos(R"([
    {"id":"p1","name":"openai","kind":"openai_compat","has_api_key":true,"models":["a"],"verified_models":null},
    {"name":"bare"},
    {"name":"v","verified_models":["x"],"fallback_order":3}
  ]  )");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ProviderInfo{"openai", true, {"a"}, std::nullopt}));
  EXPECT_EQ(got[1], (ProviderInfo{"bare", false, {}, std::nullopt}));
  EXPECT_EQ(got[2], (ProviderInfo{"v", false, {}, std::vector<std::string>{"x"}}));
}

// Each bad body throws JsonError rather than giving a partial list. Unlike verified_models, models
// may not be null. A repeated member is refused rather than the last one winning.
TEST(ProviderListing, RefusesWhatIsNotAListingOfProviders) {
  const char* bad[] = {
      R"({"name":"x"})",                        // not an array
      R"([{"models":[]}])",                      // no name
      R"([{"name":"x","has_api_key":"true"}])",  // wrong type
      R"([{"name":"x","models":null}])",
      R"([{"name":"x","models":[1]}])",
      R"([{"name":"x","name":"y"}])",  // repeated member
      R"([] [])",                      // trailing text
      "",
  };
  for (const char* body : bad) EXPECT_THROW(read_provider_infos(body), types::JsonError) << body;
}

}  // namespace
}  // namespace kestrune::term
