/*
 * Tests the JSON form of content-block lists: an array of objects tagged by `type` as text,
 * tool_call, tool_result or citation, each written with its members in a fixed order. Decoding
 * accepts any member order, drops unknown members and normalises numbers, so the round trip
 * through decode and encode gives one fixed text. Failures raise JsonError with fixed messages
 * plus a line and column, nesting is bounded, and unstorable_reason flags blocks whose encoding
 * could not be decoded again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "types/content_block.h"

using namespace kestrune::types;

namespace {

// Decoding then encoding yields the normalised text that the round-trip cases compare against.
std::string reencode(std::string_view text) { return encode_content_blocks(decode_content_blocks(text)); }

// Returns message(), which leaves out the position that what() appends, and a marker text when
// decoding succeeds, so an input expected to fail shows up as a mismatch.
std::string decode_error(std::string_view text) {
  try {
    decode_content_blocks(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace

// Output member order is fixed per kind, whatever order the fields were built in; a score of
// 0.8125 is exact in binary, so it prints unchanged.
TEST(ContentBlockEncode, EachKindByteForByte) {
  std::vector<ContentBlock> blocks{
      TextBlock{"Hello"},
      ToolCallBlock{"c1", "read_file", parse_json(R"({"path":"notes","limit":3})")},
      ToolResultBlock{"c1", Json("done"), false},
      CitationBlock{"notes", {120, 248}, 0.8125f, "Hello", "docs"},
  };
  EXPECT_EQ(encode_content_blocks(blocks),
            R"([{"type":"text","text":"Hello"},)"
            R"({"type":"tool_call","tool_call_id":"c1","name":"read_file","arguments":{"path":"notes","limit":3}},)"
            R"({"type":"tool_result","tool_call_id":"c1","output":"done","is_error":false},)"
            R"({"type":"citation","source_uri":"notes","span":[120,248],"score":0.8125,"preview":"Hello","collection_id":"docs"}])");
  EXPECT_EQ(encode_content_blocks({}), "[]");
}

// Whitespace around the array is dropped, `type` may appear after the other members, and members
// belonging to other kinds are ignored rather than rejected.
TEST(ContentBlockDecode, RoundTripsAndNormalises) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" [ ] ", "[]"},
      {"[\n]", "[]"},
      // "type" anywhere, extra members dropped
      {R"([{"text":"hi","lang":"en","type":"text"}])", R"([{"type":"text","text":"hi"}])"},
      // other kinds' members are skipped too
      {R"([{"type":"text","text":"a","is_error":7}])", R"([{"type":"text","text":"a"}])"},
      // arguments keep member order; a repeated key keeps first place, last value
      {R"([{"type":"tool_call","tool_call_id":"c","name":"n","arguments":{"b":1,"a":2,"b":3}}])",
       R"([{"type":"tool_call","tool_call_id":"c","name":"n","arguments":{"b":3,"a":2}}])"},
      {R"([{"type":"tool_call","tool_call_id":"c","name":"n","arguments":null}])",
       R"([{"type":"tool_call","tool_call_id":"c","name":"n","arguments":null}])"},
      // numbers inside values
      {R"([{"type":"tool_result","tool_call_id":"c","output":[10,1e2,-3,0.5],"is_error":true}])",
       R"([{"type":"tool_result","tool_call_id":"c","output":[10,100.0,-3,0.5],"is_error":true}])"},
      // span bounds
      {R"([{"type":"citation","source_uri":"","span":[4294967295,0],"score":1,"preview":"","collection_id":""}])",
       R"([{"type":"citation","source_uri":"","span":[4294967295,0],"score":1.0,"preview":"","collection_id":""}])"},
      // string escapes: control characters escaped, the rest copied
      {"[{\"type\":\"text\",\"text\":\"\\u0001\\t\\u00e9/\\u007f\"}]",
       "[{\"type\":\"text\",\"text\":\"\\u0001\\t\xC3\xA9/\x7F\"}]"},
  };
  // In the number case, `1e2` is kept as a float and written `100.0`, and a citation score of `1`
  // is written `1.0` because the score field is a float.
  for (const auto& c : cases) EXPECT_EQ(reencode(c.in), c.out) << c.in;
}

// Score forms differ from the canonical item text: here exponents carry a plus sign, `1e13`
// already takes an exponent while 9999999000000 does not, and negative zero keeps its sign.
TEST(ContentBlockDecode, ScoreFormatting) {
  struct Case {
    const char* written;
    const char* reencoded;
  } cases[] = {
      {"1", "1.0"},          {"0.1", "0.1"},         {"1e20", "1e+20"},
      {"0.0000001", "1e-7"}, {"0.000001", "0.000001"}, {"-0.0", "-0.0"},
      {"123456", "123456.0"}, {"1e13", "1e+13"},      {"9999999000000", "9999999000000.0"},
      {"1.5e-7", "1.5e-7"},
  };
  for (const auto& c : cases) {
    // Builds a citation with the written score spliced in as raw JSON text.
    std::string in = std::string(R"([{"type":"citation","source_uri":"u","span":[1,2],"score":)") +
                     c.written + R"(,"preview":"p","collection_id":"c"}])";
    auto out = reencode(in);
    auto pos = out.find("\"score\":");
    auto end = out.find(",\"preview\"");
    // `"score":` is 8 characters, so the substring runs from just after it up to the comma before
    // `preview`.
    EXPECT_EQ(out.substr(pos + 8, end - pos - 8), c.reencoded) << c.written;
  }
}

// The messages carry no position. Numbers in span must be integers from 0 to 4294967295, and a
// repeated `type` or `text` is refused, though repeated keys inside arguments are accepted.
TEST(ContentBlockDecode, FailuresUseFixedTexts) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[null]", "invalid type: null, expected internally tagged enum ContentBlock"},
      {R"([{"text":"x"}])", "missing field `type`"},
      {R"([{"type":"text","type":"text","text":"x"}])", "duplicate field `type`"},
      {R"([{"type":"Text","text":"x"}])",
       "unknown variant `Text`, expected one of `text`, `tool_call`, `tool_result`, `citation`"},
      {R"([{"type":"image"}])",
       "unknown variant `image`, expected one of `text`, `tool_call`, `tool_result`, `citation`"},
      {R"([{"type":"text"}])", "missing field `text`"},
      {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text`"},
      {R"([{"type":"text","text":null}])", "invalid type: null, expected a string"},
      {R"([{"type":"tool_call","tool_call_id":"c","name":"n"}])", "missing field `arguments`"},
      {R"([{"type":"citation","source_uri":"u","span":[1,2],"score":1,"preview":"p"}])",
       "missing field `collection_id`"},
      {R"([{"type":"citation","source_uri":"u","span":[1,2,3],"score":1,"preview":"p","collection_id":"c"}])",
       "invalid length 3, expected a tuple of size 2"},
      {R"([{"type":"citation","source_uri":"u","span":[1,-1],"score":1,"preview":"p","collection_id":"c"}])",
       "invalid value: integer `-1`, expected u32"},
      {R"([{"type":"citation","source_uri":"u","span":[1,4294967296],"score":1,"preview":"p","collection_id":"c"}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([{"type":"citation","source_uri":"u","span":[1.0,2],"score":1,"preview":"p","collection_id":"c"}])",
       "invalid type: floating point `1.0`, expected u32"},
      {R"([{"type":"citation","source_uri":"u","span":[1,2],"score":null,"preview":"p","collection_id":"c"}])",
       "invalid type: null, expected f32"},
      {R"([] x)", "trailing characters"},
      {R"([{"type":"text","text":"x"})", "EOF while parsing a list"},
  };
  // An unfinished array reports the list, while empty input reports a value.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.message) << c.in;
}

TEST(ContentBlockDecode, ErrorCarriesLineAndColumn) {
  try {
    // The second line is two spaces plus `{"type": "text"}`, 18 characters, so column 18 is the
    // closing brace where the missing `text` is noticed.
    decode_content_blocks("[\n  {\"type\": \"text\"}\n]");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(std::string(e.what()), "missing field `text` at line 2 column 18");
  }
}

TEST(ContentBlockDecode, NestingLimit) {
  auto nested = [](int levels) {
    // The outer array and the block object add two levels, so 125 inner arrays make 127 open
    // brackets, which pass, and 126 make 128, which are refused.
    std::string v = std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
    return R"([{"type":"tool_result","tool_call_id":"c","output":)" + v + R"(,"is_error":false}])";
  };
  EXPECT_NO_THROW(decode_content_blocks(nested(125)));
  EXPECT_EQ(decode_error(nested(126)), "recursion limit exceeded");
}

TEST(ContentBlockEncode, UnreadableValuesAreReported) {
  // NaN has no JSON number form, so it encodes as null, which decoding then refuses as `expected
  // f32`.
  CitationBlock c{"u", {0, 1}, std::numeric_limits<float>::quiet_NaN(), "p", "c"};
  auto text = encode_content_blocks({c});
  EXPECT_NE(text.find("\"score\":null"), std::string::npos);
  EXPECT_THROW(decode_content_blocks(text), JsonError);
  // A non-empty reason marks the blocks as not storable, while an empty one means they round-trip.
  EXPECT_FALSE(unstorable_reason({c}).empty());
  EXPECT_TRUE(unstorable_reason({TextBlock{"x"}}).empty());

  Json deep = Json::array();
  // 131 nested arrays encode without complaint but are deeper than decoding allows, so the block
  // is reported.
  for (int i = 0; i < 130; ++i) deep = Json::array({deep});
  EXPECT_FALSE(unstorable_reason({ToolResultBlock{"c", deep, false}}).empty());
}

TEST(ContentBlockJson, FromParsedValue) {
  // Decoding an already-parsed value follows the same rules: extra members and any order are
  // accepted, and a citation with only its tag throws.
  auto b = content_block_from_json(parse_json(R"({"extra":1,"text":"hi","type":"text"})"));
  EXPECT_EQ(std::get<TextBlock>(b).text, "hi");
  EXPECT_THROW(content_block_from_json(parse_json(R"({"type":"citation"})")), JsonError);
  auto j = content_block_to_json(CitationBlock{"u", {1, 2}, 0.1f, "p", "c"});
  // A float score of 0.1 is written in its shortest form, not as the longer decimal of its double
  // widening.
  EXPECT_EQ(to_json_text(j["score"]), "0.1");
}
