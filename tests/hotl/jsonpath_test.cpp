/*
 * Compares the JsonPath compiler and selector with a pinned reference implementation run as an
 * external node script, and checks the selection node budget. our_paths compiles an expression,
 * selects from a document and renders each location as a string. reference_answers writes all
 * cases to a temporary file, pipes it to the script and parses one answer per case. Both path
 * lists are sorted before comparing, so the two sides must agree on which locations are selected
 * and how often each appears, but not on their order.
 */
#include "hotl/jsonpath.h"

#include <stdio.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "hotl/support.h"
#include "test_paths.h"

namespace kestrune::hotl {
namespace jsonpath_test {

using types::Json;
using types::parse_json;

// On a compile failure the error is recorded and an empty list is returned, so the comparison that
// follows fails as well.
std::vector<std::string> our_paths(const Json& doc, const std::string& expr) {
  auto compiled = JsonPath::compile(expr);
  EXPECT_TRUE(compiled) << expr << ": " << compiled.error;
  if (!compiled) return {};
  auto sel = compiled.path->select(doc);
  EXPECT_FALSE(sel.error) << expr;
  std::vector<std::string> out;
  for (const auto& loc : sel.locations) out.push_back(location_to_string(loc));
  return out;
}

// Runs the pinned reference implementation (tests/peers/jsonpath) over the cases
// and returns its answer per case: {"paths": [...]} or {"error": "..."}.
Json reference_answers(const Json& cases) {
  // The temporary directory lives until the function returns, which is after the script has read
  // its input.
  testing::TempDir dir;
  auto input = dir.file("cases.json");
  std::ofstream(input) << types::to_json_text(cases);
  std::string peers = kestrune::testing::source_dir() + "/tests/peers/jsonpath";
  // The cases reach the script on stdin; the paths are wrapped in single quotes for the shell.
  std::string cmd = "node '" + peers + "/jsonpath_paths.mjs' < '" + input + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start node");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // Any nonzero exit, including node or the script being missing, throws with whatever the script
  // printed.
  if (status != 0) throw std::runtime_error("the reference run failed (is scripts/setup done?): " + out);
  return parse_json(out);
}

TEST(JsonPath, SelectsTheSameLocationsAsTheReferenceImplementation) {
  const Json doc = parse_json(R"({
    "store": {
      "book": [
        {"category": "reference", "author": "Nigel", "price": 8.95},
        {"category": "fiction", "author": "Evelyn", "price": 12.99, "isbn": "0-553"},
        {"category": "fiction", "author": "Herman", "tags": ["sea", "whale"], "price": 8.99}
      ],
      "bicycle": {"color": "red", "price": 399}
    },
    "headers": {"Authorization": "Bearer x", "x-api-key": "k", "it's": 1, "back\\slash": 2, "ctl\u0001": 3},
    "list": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9],
    "nested": [[1, [2, [3]]], {"author": "deep"}],
    "": "empty key",
    "ünï": {"cödé": true}
  })");
  // Covers child and descendant access, wildcards, negative and out-of-range indexes, slices with
  // negative and zero steps, escaped and non-ASCII names, the empty key, repeated selectors,
  // whitespace between segments, and paths into missing or mistyped members.
  const char* expressions[] = {
      "$",
      "$.store",
      "$.store.book[*].author",
      "$['store']['book'][0]",
      "$[\"store\"].bicycle.color",
      "$.store.book[-1].price",
      "$.store.book[-4]",
      "$.store.book[3]",
      "$..author",
      "$..price",
      "$..*",
      "$.store..*",
      "$..[0]",
      "$..book[*].tags[*]",
      "$.*",
      "$.store.*.price",
      "$.headers.Authorization",
      "$.headers['x-api-key']",
      "$.headers['it\\'s']",
      "$.headers['back\\\\slash']",
      "$.headers[\"ctl\\u0001\"]",
      "$['']",
      "$.ünï.cödé",
      "$['\\u00fcn\\u00ef']",
      "$.list[1:3]",
      "$.list[:2]",
      "$.list[7:]",
      "$.list[::3]",
      "$.list[::-1]",
      "$.list[-3:-1]",
      "$.list[5:1:-2]",
      "$.list[1:5:0]",
      "$.list[100:]",
      "$.list[0, 2, -1]",
      "$['store', 'headers']['price', 'color']",
      "$.store['book', 'book'][0]",
      "$.store.book[0,0]",
      "$ .store [ 'book' ] [ 0 , 1 ] .author",
      "$.nested..[1]",
      "$.nested[0][1][1][0]",
      "$.missing.deeper",
      "$.list.author",
      "$.store.book.author",
      "$[*][*]",
      "$..book..*",
  };
  Json cases = Json::array();
  // Every case carries the whole document, so the reference evaluates each expression
  // independently.
  for (const char* e : expressions) cases.push_back({{"doc", doc}, {"expr", e}});
  Json answers = reference_answers(cases);
  // The script must answer once per case, in the same order as the cases.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(answers[i].contains("paths")) << expressions[i] << ": " << answers[i].dump();
    std::vector<std::string> theirs = answers[i]["paths"].get<std::vector<std::string>>();
    std::vector<std::string> ours = our_paths(doc, expressions[i]);
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs) << expressions[i];
  }
}

TEST(JsonPath, RefusesWhatTheReferenceRefusesWithAnOffset) {
  // Every expression here must be refused by both sides, and the compiler's message must name the
  // offset.
  const char* expressions[] = {
      "", "store", "$.", "$..", "$[", "$['a'", "$['a'", "$[1,]", "$[,1]", "$[01]", "$[-0]", "$[1.5]",
      "$.0", "$.a b", "$ ", "$['a\\x']", "$[\"a\\'\"]", "$['\\ud800']", "$.a[",
      "$[*", "$['a' 'b']", "$a",
  };
  Json cases = Json::array();
  // An empty document is enough because only compilation matters here.
  for (const char* e : expressions) cases.push_back({{"doc", Json::object()}, {"expr", e}});
  Json answers = reference_answers(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(answers[i].contains("error")) << "the reference accepts " << expressions[i];
    auto compiled = JsonPath::compile(expressions[i]);
    EXPECT_FALSE(compiled) << expressions[i];
    EXPECT_NE(compiled.error.find(" at offset "), std::string::npos) << expressions[i] << ": " << compiled.error;
  }
  // The offset counts characters from the start: "?" is at index 2 of "$[?@.a]".
  EXPECT_EQ(JsonPath::compile("$[?@.a]").error, "filter selectors are not supported at offset 2");
  EXPECT_EQ(JsonPath::compile("$['a").error, "unterminated string at offset 2");
  // "$['a'" is five characters long, so running out of input is reported at offset 5.
  EXPECT_EQ(JsonPath::compile("$['a'").error, "expected ']', found the end at offset 5");
  // Integers beyond the exactly representable range are refused (the
  // reference is lenient there).
  EXPECT_EQ(JsonPath::compile("$[9007199254740992]").error, "integer out of range at offset 2");
  // 9007199254740991 is 2^53−1, the largest integer a double holds exactly, so it is accepted,
  // while 2^53 above is refused.
  EXPECT_TRUE(JsonPath::compile("$[9007199254740991]"));
}

TEST(JsonPath, AbandonsASelectionPastItsNodeBudget) {
  Json doc = Json::array();
  // Builds 100 arrays of three numbers, 400 descendant nodes in all.
  for (int i = 0; i < 100; ++i) doc.push_back(Json::array({1, 2, 3}));
  auto compiled = JsonPath::compile("$..*..*");
  ASSERT_TRUE(compiled);
  // With a budget of 1000 the selection is abandoned, and no partial locations are returned
  // alongside the error.
  auto sel = compiled.path->select(doc, 1000);
  ASSERT_TRUE(sel.error);
  EXPECT_TRUE(sel.locations.empty());
  // "$..*" yields the 100 arrays and 300 numbers. The second "..*" then finds three children under
  // each array and none under the numbers, giving 300 locations.
  EXPECT_EQ(compiled.path->select(doc, 1'000'000).locations.size(), 300u);
}

}  // namespace jsonpath_test
}  // namespace kestrune::hotl
