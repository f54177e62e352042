#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "types/json.h"
#include "types/utf8.h"

using namespace kestrune::types;

TEST(JsonFloat, DoubleForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
}

TEST(JsonFloat, FloatForms) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},        {1e-6f, "0.000001"}, {1e-7f, "1e-7"},  {1e13f, "1e+13"},
      {1e12f, "1000000000000.0"}, {0.8125f, "0.8125"}, {1.5e-7f, "1.5e-7"}, {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.v;
}

TEST(JsonRead, KeepsOrderAndNumberKinds) {
  auto v = parse_json(R"( {"b": 1, "a": -2, "c": 1.5, "d": 18446744073709551615, "e": 18446744073709551616} )");
  EXPECT_EQ(to_json_text(v), R"({"b":1,"a":-2,"c":1.5,"d":18446744073709551615,"e":1.8446744073709552e+19})");
  EXPECT_TRUE(v["b"].is_number_unsigned());
  EXPECT_TRUE(v["a"].is_number_integer());
  EXPECT_TRUE(v["c"].is_number_float());
}

TEST(JsonRead, Duplicates) {
  EXPECT_EQ(to_json_text(parse_json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  try {
    parse_json(R"({"a":1,"a":2})", {kJsonMaxDepth, DuplicateKeys::Reject});
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "duplicate field `a`");
  }
}

TEST(JsonRead, SyntaxErrorsWithPositions) {
  struct Case {
    const char* in;
    const char* what;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1\n,2", "EOF while parsing a list at line 2 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 1"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.in);
      ADD_FAILURE() << c.in;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.what) << c.in;
    }
  }
}

TEST(JsonRead, DepthLimit) {
  std::string ok(128, '['), bad(129, '[');
  ok += std::string(128, ']');
  bad += std::string(129, ']');
  EXPECT_NO_THROW(parse_json(ok));
  EXPECT_THROW(parse_json(bad), JsonError);
}

TEST(JsonRead, StringsAndSurrogates) {
  auto v = parse_json(R"(["\ud83d\ude00", "\u00e9", "a\/b"])");
  EXPECT_EQ(v[0].get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(v[1].get<std::string>(), "\xC3\xA9");
  EXPECT_EQ(v[2].get<std::string>(), "a/b");
  EXPECT_THROW(parse_json("\"\xFF\""), JsonError);
}

TEST(JsonWrite, InvalidUtf8IsReplaced) {
  std::string out;
  write_json_string(out, std::string("a\xFFz"));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBDz\"");
}

TEST(JsonWrite, Pretty) {
  EXPECT_EQ(to_json_pretty(parse_json(R"({"a":[1,2],"b":{},"c":[]})")),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Utf8, SequencesAndRejections) {
  struct Case {
    std::string text;
    size_t first_invalid;
  } cases[] = {
      {"plain", std::string_view::npos},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::string_view::npos},
      {"a\xC0\xAF", 1},          // overlong "/"
      {"ab\xED\xA0\x80", 2},     // surrogate
      {"\xF4\x90\x80\x80", 0},   // above U+10FFFF
      {"ok\xE2\x82", 2},         // cut off
      {"\x80", 0},               // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << c.text;
}
