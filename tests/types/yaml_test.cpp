/*
 * Tests the YAML reader: how scalars resolve to kinds, and the generic YamlValue with its order,
 * marks, tags and aliases. It also covers JSON conversion, errors carrying kind, position and node
 * path, the nesting and alias budgets every event walk shares, and the cursor-driven record frame
 * that Item and Doc use. catch_error turns a thrown SpecReadError into a value so each case can
 * compare its kind, message, mark and path. A lambda that throws nothing records a failure and
 * yields a placeholder error.
 */
#include "types/yaml.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::types {
namespace {

using Kind = YamlValue::Kind;

// Runs `f` and returns the SpecReadError it throws.
template <typename F>
SpecReadError catch_error(F&& f) {
  // Only SpecReadError is caught here; any other exception leaves the helper and fails the test by
  // itself.
  try {
    f();
  } catch (const SpecReadError& e) {
    return e;
  }
  ADD_FAILURE() << "no SpecReadError thrown";
  // The placeholder lets a caller keep comparing fields after the failure is already recorded; its
  // message "none" matches no expected text in these tests.
  return SpecReadError(SpecReadError::Kind::Data, "none");
}

TEST(YamlScalarResolution, PlainScalarsFollowTheCoreSchemaWithItsDifferences) {
  struct Case {
    const char* text;
    Kind kind;
    const char* shown;  // describe_yaml_value of the result
  };
  // Resolution rules pinned by these cases: "-0" is an unsigned zero, and leading zeros such as
  // "007" keep a scalar a string unless a fraction makes it a float. Underscores are no digit
  // separators. An integer past the unsigned 64-bit range becomes a float. Quoting or a !!str tag
  // forces a string.
  const Case cases[] = {
      {"~", Kind::Null, "unit value"},
      {"null", Kind::Null, "unit value"},
      {"Null", Kind::Null, "unit value"},
      {"NULL", Kind::Null, "unit value"},
      {"nULL", Kind::String, "string \"nULL\""},
      {"true", Kind::Bool, "boolean `true`"},
      {"True", Kind::Bool, "boolean `true`"},
      {"FALSE", Kind::Bool, "boolean `false`"},
      {"yes", Kind::String, "string \"yes\""},
      {"off", Kind::String, "string \"off\""},
      {"42", Kind::UInt, "integer `42`"},
      {"+42", Kind::UInt, "integer `42`"},
      {"-42", Kind::Int, "integer `-42`"},
      {"0", Kind::UInt, "integer `0`"},
      {"-0", Kind::UInt, "integer `0`"},
      {"0x1F", Kind::UInt, "integer `31`"},
      {"-0x10", Kind::Int, "integer `-16`"},
      {"0o17", Kind::UInt, "integer `15`"},
      {"0b101", Kind::UInt, "integer `5`"},
      {"+0b1", Kind::UInt, "integer `1`"},
      {"007", Kind::String, "string \"007\""},
      {"-007", Kind::String, "string \"-007\""},
      {"0x", Kind::String, "string \"0x\""},
      {"0b102", Kind::String, "string \"0b102\""},
      {"1_000", Kind::String, "string \"1_000\""},
      {"18446744073709551615", Kind::UInt, "integer `18446744073709551615`"},
      {"-9223372036854775808", Kind::Int, "integer `-9223372036854775808`"},
      {"18446744073709551616", Kind::Float, "floating point `1.8446744073709552e+19`"},
      {"1.5", Kind::Float, "floating point `1.5`"},
      {"007.5", Kind::Float, "floating point `7.5`"},
      {"1.", Kind::Float, "floating point `1.0`"},
      {".5", Kind::Float, "floating point `0.5`"},
      {"1e3", Kind::Float, "floating point `1000.0`"},
      {"-2.5E-3", Kind::Float, "floating point `-0.0025`"},
      {"1e", Kind::String, "string \"1e\""},
      {".", Kind::String, "string \".\""},
      {".inf", Kind::Float, "floating point `inf`"},
      {"-.Inf", Kind::Float, "floating point `-inf`"},
      {".NAN", Kind::Float, "floating point `NaN`"},
      {"'42'", Kind::String, "string \"42\""},
      {"\"true\"", Kind::String, "string \"true\""},
      {"'~'", Kind::String, "string \"~\""},
      {"''", Kind::String, "string \"\""},
      {"!!str 42", Kind::String, "string \"42\""},
      {"!!float 3", Kind::Float, "floating point `3.0`"},
      {"!!int \"7\"", Kind::UInt, "integer `7`"},
      {"a \"b\"", Kind::String, "string \"a \\\"b\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    YamlValue v = read_yaml_value(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    // Whole floats print with a trailing ".0", so 1e3 shows as 1000.0 and "!!float 3" as 3.0.
    EXPECT_EQ(describe_yaml_value(v), c.shown);
  }
}

TEST(YamlScalarResolution, ScalarsKeepTheirWrittenTextAndStyle) {
  // The mapping holds a hex plain scalar, a single-quoted number, and a literal and a folded block
  // scalar. Each value can then be checked both as resolved data and as its written text and
  // style.
  YamlValue v = read_yaml_value("a: 0x10\nb: '8080'\nc: |\n  two\n  lines\nd: >\n  folded\n  text\n");
  ASSERT_EQ(v.kind(), Kind::Mapping);
  EXPECT_EQ(v.find("a")->as_uint(), 16u);
  // scalar_text keeps the source text, so both the resolved 16 and the written "0x10" stay
  // available.
  EXPECT_EQ(v.find("a")->scalar_text(), "0x10");
  EXPECT_EQ(v.find("a")->style(), ScalarStyle::Plain);
  EXPECT_EQ(v.find("b")->as_string(), "8080");
  EXPECT_EQ(v.find("b")->style(), ScalarStyle::SingleQuoted);
  EXPECT_EQ(v.find("c")->as_string(), "two\nlines\n");
  EXPECT_EQ(v.find("c")->style(), ScalarStyle::Literal);
  // Folding joins the two lines with one space while the literal block keeps its inner newline;
  // both keep one final newline.
  EXPECT_EQ(v.find("d")->as_string(), "folded text\n");
  EXPECT_EQ(v.find("d")->style(), ScalarStyle::Folded);
}

TEST(YamlGenericValue, KeepsOrderPositionsTagsAndAliases) {
  // zeta comes before alpha so the entries show document order rather than sorted order; "empty:"
  // has no value at all.
  const char* text =
      "zeta: 1\n"
      "alpha:\n"
      "  - &item {name: x, n: -3}\n"
      "  - *item\n"
      "point: !pt {x: 1}\n"
      "empty:\n";
  YamlValue v = read_yaml_value(text);
  ASSERT_EQ(v.kind(), Kind::Mapping);
  const auto& entries = v.as_mapping();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first.as_string(), "zeta");
  EXPECT_EQ(entries[1].first.as_string(), "alpha");
  // Marks are 1-based line and column: "zeta" starts at column 1, and its value 1 sits at column
  // 7, after "zeta: ".
  EXPECT_EQ(entries[0].first.mark(), (YamlMark{1, 1}));
  EXPECT_EQ(entries[0].second.mark(), (YamlMark{1, 7}));

  const YamlValue& alpha = *v.find("alpha");
  ASSERT_EQ(alpha.as_sequence().size(), 2u);
  // The alias expands to a value equal to its anchored node, so both entries compare equal.
  EXPECT_EQ(alpha.as_sequence()[0], alpha.as_sequence()[1]);
  EXPECT_EQ(alpha.as_sequence()[0].find("n")->as_int(), -3);
  EXPECT_EQ(alpha.as_sequence()[0].mark(), (YamlMark{3, 5}));  // the anchor starts the node

  const YamlValue& point = *v.find("point");
  // A non-standard tag such as !pt wraps its node as Kind::Tagged; tag() gives the name without
  // '!', and tagged_value() gives the inner mapping.
  ASSERT_EQ(point.kind(), Kind::Tagged);
  EXPECT_EQ(point.tag(), "pt");
  EXPECT_EQ(point.tagged_value().find("x")->as_uint(), 1u);

  EXPECT_TRUE(v.find("empty")->is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(YamlGenericValue, ConvertsToJson) {
  YamlValue v = read_yaml_value("{b: [1, -2, 2.5, .nan, ~, true, x], 7: '7'}");
  // Mapping order is kept, keys become JSON strings (7 becomes "7"), and both NaN and YAML null
  // become JSON null.
  EXPECT_EQ(to_json_text(yaml_to_json(v)), R"({"b":[1,-2,2.5,null,null,true,"x"],"7":"7"})");
  auto err = catch_error([] { yaml_to_json(read_yaml_value("a: !t 1")); });
  // A tagged value has no JSON form, so conversion throws rather than dropping the tag.
  EXPECT_EQ(err.message(), "invalid type: tagged value `!t`, expected any valid JSON value");
}

TEST(YamlReadErrors, ReaderFailuresCarryTheirPositionAndPath) {
  struct Case {
    const char* name;
    std::string text;
    SpecReadError::Kind kind;
    const char* display;
  };
  // what() joins the path when there is one, the message and " at line L column C". In "{1: a,
  // 0x1: b}", column 8 is where 0x1 starts: keys compare by resolved value, and 0x1 equals 1.
  // After a "..." end marker, a bare mapping is a syntax error, while a "---" marker starts a
  // second document.
  const Case cases[] = {
      {"syntax error", "a: [1, 2\nb: 3\n", SpecReadError::Kind::Syntax,
       "did not find expected ',' or ']' while parsing a flow sequence at line 2 column 2"},
      {"syntax error after a complete mapping", "a: 1\nb: 2\n  c: 3\n", SpecReadError::Kind::Syntax,
       "mapping values are not allowed in this context at line 3 column 4"},
      {"second document", "a: 1\n---\nb: 2\n", SpecReadError::Kind::MultipleDocuments,
       "the text holds more than one YAML document; only one is read at line 2 column 1"},
      {"second document after an end marker", "a: 1\n...\n--- b\n", SpecReadError::Kind::MultipleDocuments,
       "the text holds more than one YAML document; only one is read at line 3 column 1"},
      {"content after an end marker", "a: 1\n...\nb: 2\n", SpecReadError::Kind::Syntax,
       "did not find expected <document start> at line 3 column 1"},
      {"unknown anchor", "a: *nowhere\n", SpecReadError::Kind::UnknownAnchor,
       "unknown anchor `nowhere` at line 1 column 4"},
      {"duplicate generic key", "outer:\n  k: 1\n  k: 2\n", SpecReadError::Kind::DuplicateEntry,
       "outer: duplicate key string \"k\" in mapping at line 3 column 3"},
      {"duplicate key by value", "{1: a, 0x1: b}", SpecReadError::Kind::DuplicateEntry,
       "duplicate key integer `1` in mapping at line 1 column 8"},
      {"invalid UTF-8", std::string("a: \xff\n"), SpecReadError::Kind::Syntax,
       "invalid leading UTF-8 octet at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = catch_error([&] { read_yaml_value(c.text); });
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_STREQ(err.what(), c.display);
  }
}

TEST(YamlReadErrors, EmptyTextsReadAsOneEmptyDocument) {
  // Whitespace, a lone comment and a bare document marker all read as null through
  // read_yaml_value.
  for (const char* text : {"", "   \n", "# only a comment\n", "---\n", "--- ~\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_yaml_value(text).is_null());
  }
  // read_yaml_value_if_present tells a text with no document (empty or only a comment) apart from
  // one whose single document is null, as "---" or "~" give.
  EXPECT_FALSE(read_yaml_value_if_present("").has_value());
  EXPECT_FALSE(read_yaml_value_if_present("# only a comment\n").has_value());
  for (const char* text : {"---\n", "~\n", "--- ~\n"}) {
    SCOPED_TRACE(text);
    auto v = read_yaml_value_if_present(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->is_null());
  }
  // "a: 1\n---\nb: 2\n--- c\n" holds three documents separated by markers, so the count is 3. A
  // syntax error throws rather than giving a partial count.
  EXPECT_EQ(count_yaml_documents(""), 0u);
  EXPECT_EQ(count_yaml_documents("a: 1\n"), 1u);
  EXPECT_EQ(count_yaml_documents("a: 1\n---\nb: 2\n--- c\n"), 3u);
  EXPECT_THROW(count_yaml_documents("a: [\n"), SpecReadError);
}

// nested_sequences(2) is "[[]]": levels flow sequences, one inside the other, in 2*levels bytes.
std::string nested_sequences(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(YamlLimits, NestingBudgetAllows128LevelsAndRefuses129) {
  // 128 levels are read; in the 129-level text the 129th '[' sits at column 129, which is the mark
  // of the refusal.
  EXPECT_NO_THROW(read_yaml_value(nested_sequences(128)));
  auto err = catch_error([] { read_yaml_value(nested_sequences(129)); });
  EXPECT_EQ(err.kind(), SpecReadError::Kind::RecursionLimit);
  EXPECT_EQ(err.message(), "recursion limit exceeded");
  EXPECT_EQ(err.mark(), (YamlMark{1, 129}));
  std::string path;
  // Each of the 128 enclosing sequences adds "[0]", since every deeper one is the first element of
  // its parent.
  for (int i = 0; i < 128; ++i) path += "[0]";
  EXPECT_EQ(err.path(), path);
}

// Flow nesting costs libyaml time per level on every token, so texts nesting
// far beyond the reading budget are refused while they are tokenised.
TEST(YamlLimits, VeryDeepTextsFailQuickly) {
  auto err = catch_error([] { read_yaml_value(nested_sequences(200000)); });
  EXPECT_EQ(err.kind(), SpecReadError::Kind::RecursionLimit);
  err = catch_error([] {
    std::string text;
    // Flow mappings nest through "{a: " prefixes, four bytes a level, closed by as many braces.
    for (int i = 0; i < 100000; ++i) text += "{a: ";
    read_yaml_value(text + "1" + std::string(100000, '}'));
  });
  EXPECT_EQ(err.kind(), SpecReadError::Kind::RecursionLimit);
}

// Every walk over a text's events (the readers, the document counter that
// the configuration loader calls after a second document, the value read of
// the client commands) refuses nesting beyond the tokeniser's limit where it
// crosses it. Flow nesting makes libyaml's work grow with the square of the
// depth, so a walk without the limit would spin for an hour on the first two
// texts; block nesting costs no time but must be refused all the same.
TEST(YamlLimits, EveryWalkRefusesDeepTextsAtTheSamePlace) {
  struct Text {
    const char* name;
    std::string text;
    YamlMark refused_at;  // the first collection beyond the limit
  };
  std::vector<Text> texts;
  texts.push_back({"flow sequences, 2 MiB", nested_sequences(size_t{1} << 20), {1, 513}});
  {
    std::string maps;
    for (int i = 0; i < (1 << 18); ++i) maps += "{a: ";
    texts.push_back({"flow mappings, 1 MiB", maps + "1" + std::string(size_t{1} << 18, '}'), {1, 2049}});
  }
  {
    std::string items;
    for (int i = 0; i < (1 << 19); ++i) items += "- ";
    texts.push_back({"block sequences on one line", items + "x\n", {1, 1025}});
  }
  {
    std::string keys;
    // Line i+1 holds i spaces and then "a:", so each key opens a mapping one level deeper than the
    // line before.
    for (size_t i = 0; i < 600; ++i) keys += std::string(i, ' ') + "a:\n";
    texts.push_back({"indented block mappings", keys, {513, 513}});
  }
  struct Walk {
    const char* name;
    std::function<void(std::string_view)> run;
  };
  // Every walk runs on every text. read_yaml_document's callback skips the whole value, so the
  // refusal there comes from walking events and not from reading a record.
  const Walk walks[] = {
      {"read_yaml_value", [](std::string_view t) { (void)read_yaml_value(t); }},
      {"read_yaml_value_if_present", [](std::string_view t) { (void)read_yaml_value_if_present(t); }},
      {"read_yaml_document",
       [](std::string_view t) { read_yaml_document(t, [](YamlCursor& c) { c.skip(); return 0; }); }},
      {"YamlDocument::parse", [](std::string_view t) { (void)YamlDocument::parse(t); }},
      {"YamlDocument::parse_until_error", [](std::string_view t) { (void)YamlDocument::parse_until_error(t); }},
      {"count_yaml_documents", [](std::string_view t) { (void)count_yaml_documents(t); }},
  };
  for (const auto& t : texts) {
    for (const auto& w : walks) {
      SCOPED_TRACE(std::string(t.name) + " / " + w.name);
      auto err = catch_error([&] { w.run(t.text); });
      EXPECT_EQ(err.kind(), SpecReadError::Kind::RecursionLimit) << err.what();
      EXPECT_EQ(err.message(), "recursion limit exceeded");
      // The same mark for every walk shows each one refuses at the same event.
      EXPECT_EQ(err.mark(), t.refused_at);
    }
  }
  // The readers stop at a second document; the counter walks on into it.
  auto err = catch_error([] { (void)count_yaml_documents("a: 1\n---\n" + nested_sequences(size_t{1} << 20)); });
  EXPECT_EQ(err.kind(), SpecReadError::Kind::RecursionLimit) << err.what();
  EXPECT_EQ(err.mark(), (YamlMark{3, 513}));
}

TEST(YamlLimits, AliasBombIsRefusedWithTheRepetitionLimit) {
  // Anchor a holds nine scalars, and each later anchor lists the previous one nine times. j alone
  // therefore stands for 9^10 scalars, although the text is short.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string name(1, c);
    text += name + ": &" + name + " [";
    // Only the first reference in a list has no leading comma.
    for (int i = 0; i < 9; ++i) text += (i ? ", *" : "*") + prev;
    text += "]\n";
    prev = name;
  }
  auto err = catch_error([&] { read_yaml_value(text); });
  EXPECT_EQ(err.kind(), SpecReadError::Kind::RepetitionLimit);
  EXPECT_EQ(err.message(), "repetition limit exceeded");
  // Only that the error has a known position is checked, not which one.
  EXPECT_TRUE(err.mark().known());
}

TEST(YamlLimits, RepeatedLargeAnchorsAreBoundedByWhatTheyReplay) {
  // One anchor of ~1000 events aliased 200 times replays 200k events for a
  // document of ~1200: refused, although the number of aliases is small.
  std::string text = "big: &big [";
  for (int i = 0; i < 1000; ++i) text += i ? ", 1" : "1";
  text += "]\ncopies: [";
  for (int i = 0; i < 200; ++i) text += i ? ", *big" : "*big";
  text += "]\n";
  EXPECT_EQ(catch_error([&] { read_yaml_value(text); }).kind(), SpecReadError::Kind::RepetitionLimit);

  // A handful of reuses stays well inside the budget.
  EXPECT_NO_THROW(read_yaml_value("base: &b {x: 1, y: [1, 2, 3]}\none: *b\ntwo: *b\nthree: *b\n"));
}

TEST(YamlLimits, SelfReferentialAliasFailsInsteadOfLooping) {
  // a is anchored on the sequence that holds the alias, so expansion would nest without end; the
  // nesting limit stops it instead.
  auto err = catch_error([] { read_yaml_value("a: &a [*a]\n"); });
  EXPECT_EQ(err.kind(), SpecReadError::Kind::RecursionLimit);
}

// A small record read through the cursor, to pin the frame's rules.
struct Item {
  std::string name;
  // The default of 7 shows in results whenever count is absent from the text.
  uint64_t count = 7;
  std::optional<std::string> note;
};
struct Doc {
  std::string id;
  std::vector<Item> items;
  std::vector<std::string> tags;
};

Item read_item(YamlCursor& c) {
  // Each YamlField pairs a key with whether it is required. read_record calls the lambda with the
  // field's index in this array, so the switch cases must follow the array order.
  static constexpr YamlField kFields[] = {{"name", true}, {"count", false}, {"note", false}};
  Item item;
  // The first argument names the expected type in errors, as in "expected struct Doc".
  c.read_record("struct Item", kFields, [&](size_t field, YamlCursor& v) {
    switch (field) {
      case 0: item.name = v.read_text(); break;
      case 1: item.count = v.read_u64(); break;
      // read_optional_text gives nullopt for null and the text otherwise, so a quoted 'null' stays
      // the string "null".
      case 2: item.note = v.read_optional_text(); break;
    }
  });
  return item;
}

Doc read_doc(std::string_view text) {
  // read_yaml_document gives the callback a cursor on the single document and returns its result.
  // Nested reads build up the path errors carry, such as items[0].count.
  return read_yaml_document(text, [](YamlCursor& c) {
    static constexpr YamlField kFields[] = {{"id", true}, {"items", true}, {"tags", false}};
    Doc doc;
    c.read_record("struct Doc", kFields, [&](size_t field, YamlCursor& v) {
      switch (field) {
        case 0: doc.id = v.read_text(); break;
        // Each list element gets its own cursor, which read_item reads as a nested record.
        case 1: v.read_list([&](YamlCursor& i) { doc.items.push_back(read_item(i)); }); break;
        case 2: v.read_list([&](YamlCursor& i) { doc.tags.push_back(i.read_text()); }); break;
      }
    });
    return doc;
  });
}

TEST(YamlRecordFrame, ReadsFieldsDefaultsAndSkipsUnknownKeys) {
  // Unknown keys are skipped, even a repeated one like extra. Text fields read plain scalars as
  // written, so 42, true and ~ become "42", "true" and "~". The empty tags value leaves the list
  // empty.
  Doc d = read_doc(
      "id: 42\n"
      "extra: {deep: [1, 2, {x: y}]}\n"
      "extra: again\n"
      "items:\n"
      "  - name: true\n"
      "    note: 'null'\n"
      "  - {name: ~, count: 0x10, note: null}\n"
      "tags:\n");
  EXPECT_EQ(d.id, "42");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].name, "true");
  EXPECT_EQ(d.items[0].count, 7u);
  EXPECT_EQ(d.items[0].note, "null");
  EXPECT_EQ(d.items[1].name, "~");
  EXPECT_EQ(d.items[1].count, 16u);
  EXPECT_EQ(d.items[1].note, std::nullopt);
  EXPECT_TRUE(d.tags.empty());
}

TEST(YamlRecordFrame, IgnoredValuesSpendNoBudget) {
  // The ignored value nests 300 levels, past the 128-level reading budget, yet reading succeeds,
  // so skipped values are not counted.
  std::string text = "id: a\nitems: []\nignored: " + nested_sequences(300) + "\n";
  EXPECT_EQ(read_doc(text).id, "a");
}

TEST(YamlRecordFrame, ErrorsNameTheNodePathAndPosition) {
  struct Case {
    const char* name;
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"empty text", "", "missing field `id`"},
      {"document marker only", "---\n", "missing field `id` at line 2 column 1"},
      {"missing second required field", "id: x\n", "missing field `items` at line 1 column 1"},
      {"root is a scalar", "hello\n", "invalid type: string \"hello\", expected struct Doc at line 1 column 1"},
      {"root is null", "~\n", "invalid type: unit value, expected struct Doc at line 1 column 1"},
      {"root is a sequence", "- a\n", "invalid type: sequence, expected struct Doc at line 1 column 1"},
      {"duplicate field", "id: a\nitems: []\nid: b\n", "duplicate field `id` at line 3 column 1"},
      {"text given a mapping", "id: {a: 1}\nitems: []\n",
       "id: invalid type: map, expected a string at line 1 column 5"},
      {"list given null", "id: a\nitems: ~\n",
       "items: invalid type: unit value, expected a sequence at line 2 column 8"},
      {"list given a quoted empty text", "id: a\nitems: ''\n",
       "items: invalid type: string \"\", expected a sequence at line 2 column 8"},
      {"missing field in an item", "id: a\nitems:\n  - name: x\n  - count: 1\n",
       "items[1]: missing field `name` at line 4 column 5"},
      {"negative unsigned", "id: a\nitems:\n  - {name: x, count: -1}\n",
       "items[0].count: invalid value: integer `-1`, expected an unsigned 64-bit integer at line 3 column 22"},
      {"unsigned overflow", "id: a\nitems:\n  - {name: x, count: 18446744073709551616}\n",
       "items[0].count: invalid value: integer `18446744073709551616`, expected an unsigned 64-bit integer at "
       "line 3 column 22"},
      {"quoted number", "id: a\nitems:\n  - {name: x, count: '5'}\n",
       "items[0].count: invalid type: string \"5\", expected an unsigned 64-bit integer at line 3 column 22"},
      {"float for integer", "id: a\nitems:\n  - {name: x, count: 1.5}\n",
       "items[0].count: invalid type: floating point `1.5`, expected an unsigned 64-bit integer at line 3 "
       "column 22"},
      {"key that is a mapping", "id: a\nitems: []\n{k: v}: 1\n",
       "invalid type: map, expected field identifier at line 3 column 1"},
      {"error inside an aliased node keeps the anchor's position", "id: a\nbase: &b {count: 1}\nitems: [*b]\n",
       "items[0]: missing field `name` at line 2 column 7"},
      {"syntax error after the record is complete", "id: a\nitems: []\n]\n", nullptr},
      {"second document after a valid record", "id: a\nitems: []\n---\nid: b\n",
       "the text holds more than one YAML document; only one is read at line 3 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = catch_error([&] { read_doc(c.text); });
    // A case with no display text only has to throw a SpecReadError; catch_error records a failure
    // otherwise.
    if (c.display) {
      EXPECT_STREQ(err.what(), c.display);
    }
  }
}

TEST(YamlRecordFrame, AnchoredRecordReadTwiceGivesEqualItems) {
  // The alias replays the anchored mapping's events, so read_item runs again on them and gives
  // equal fields.
  Doc d = read_doc("id: a\nitems:\n  - &one {name: n, count: 3}\n  - *one\n");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].name, d.items[1].name);
  EXPECT_EQ(d.items[0].count, d.items[1].count);
}

TEST(YamlRecordFrame, NamesAcceptExactTextOrALocalTag) {
  // A name reads as its index in kNames, either from the exact text, plain or quoted, or from a
  // local tag of that name. Matching is case-sensitive, so "User" is refused.
  static constexpr std::string_view kNames[] = {"system", "user", "assistant", "tool"};
  auto read_name = [](std::string_view text) {
    return read_yaml_document(text, [](YamlCursor& c) { return c.read_name(kNames); });
  };
  EXPECT_EQ(read_name("assistant"), 2u);
  EXPECT_EQ(read_name("'tool'"), 3u);
  EXPECT_EQ(read_name("!user"), 1u);
  // A local tag may carry a null value, but with a string value, as the last check shows, it is
  // refused.
  EXPECT_EQ(read_name("!user ~"), 1u);
  EXPECT_STREQ(catch_error([&] { read_name("User"); }).what(),
               "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 1");
  EXPECT_STREQ(catch_error([&] { read_name("{a: 1}"); }).what(),
               "invalid type: map, expected a YAML tag starting with '!' at line 1 column 1");
  EXPECT_STREQ(catch_error([&] { read_name("!robot"); }).what(),
               "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 1");
  EXPECT_THROW(read_name("!user hello"), SpecReadError);
}

TEST(YamlMessages, UnknownVariantListsNamesByCount) {
  static constexpr std::string_view one[] = {"a"};
  static constexpr std::string_view two[] = {"a", "b"};
  static constexpr std::string_view three[] = {"a", "b", "c"};
  // One name is listed alone, two are joined by "or", and three or more follow "one of", separated
  // by commas.
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_message("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(YamlMessages, DiagnosticFormHoldsMessagePathAndPosition) {
  // what() puts the path first, then the message, then the position; debug() shows the same four
  // fields in a structured form with quoted strings.
  SpecReadError e(SpecReadError::Kind::Data, "missing field `role`", YamlMark{4, 5}, "input_messages[1]");
  EXPECT_STREQ(e.what(), "input_messages[1]: missing field `role` at line 4 column 5");
  EXPECT_EQ(e.debug(),
            "Error { message: \"missing field `role`\", path: \"input_messages[1]\", line: 4, column: 5 }");
}

}  // namespace
}  // namespace kestrune::types
