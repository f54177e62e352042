// A JSONPath evaluator: compiles an expression once, then lists the
// locations of the values it selects in a document.
//
// Dialect (the standard JSONPath syntax without filter expressions):
//   $                    the root; every expression starts with it
//   .name  .*            member by name (letters, digits after the first,
//                        "_", any non-ASCII), every member or element
//   ['name'] ["name"]    member by a quoted name (JSON escapes, \' in single
//                        quotes)
//   [3] [-1]             element by index; negative counts from the end
//   [*]                  every member or element
//   [1:5:2] [::-1]       array slice (start:end:step, each optional)
//   ['a', 0, *]          several selectors in one bracket, results in order
//   ..name ..* ..[...]   the same selectors applied to the node and every
//                        node below it (a node before its descendants,
//                        arrays in index order, objects in member order)
// Blanks (space, tab, line feed, carriage return) may stand between
// segments and around selectors inside brackets. Filters ("[?...]") are
// refused as unsupported.
//
// Failures are values, never exceptions: compile() reports a syntax error
// with its byte offset, select() reports a selection that grows past its
// node budget (a guard against expressions like "$..*..*..*" on a large
// document).
//
// Thread safety: a compiled JsonPath is immutable; select() may run on any
// number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json.h"

namespace kestrune::hotl {

// One step from a value to a child: an object member's key or an array
// element's index.
using JsonPathStep = std::variant<std::string, size_t>;
// A selected value's place, as the steps from the root (empty: the root).
using JsonLocation = std::vector<JsonPathStep>;

struct JsonPathSelection {
  std::vector<JsonLocation> locations;  // in selection order; may repeat
  std::optional<std::string> error;     // set when the selection was abandoned
};

class JsonPath;

// The result of compile(): the expression, or the syntax error's text
// ("expected ']' at offset 7").
struct JsonPathCompileResult {
  std::shared_ptr<const JsonPath> path;
  std::string error;
  explicit operator bool() const { return path != nullptr; }
};

class JsonPath {
 public:
  // Nodes a selection may visit before it is abandoned.
  static constexpr size_t kDefaultNodeBudget = 4'000'000;

  static JsonPathCompileResult compile(std::string_view expression);

  JsonPathSelection select(const types::Json& document, size_t node_budget = kDefaultNodeBudget) const;

  struct Selector {
    enum class Kind { Name, Wildcard, Index, Slice };
    Kind kind = Kind::Name;
    std::string name;                  // Name
    int64_t index = 0;                 // Index
    std::optional<int64_t> start, end; // Slice
    int64_t step = 1;                  // Slice
  };
  struct Segment {
    bool descendant = false;  // ".." segments
    std::vector<Selector> selectors;
  };

 private:
  JsonPath() = default;
  std::vector<Segment> segments_;
};

// The location as a normalized path: $['a'][0], names in single quotes
// with ', backslash and control characters escaped.
std::string location_to_string(const JsonLocation& location);

}  // namespace kestrune::hotl
