/*
 * Compiles a JSONPath expression into segments of selectors, then evaluates them against a JSON
 * document. Parser walks the text once with a single byte offset and throws SyntaxError, which
 * compile() turns into the result's error text. Evaluator keeps an arena of Nodes, each pointing
 * at a value inside the document along with its parent's index and the step from that parent.
 * select() applies the segments one after another to lists of node indexes, and only at the end
 * follows parent links to build locations. Every node added counts against the budget; going past
 * it throws BudgetExceeded, which select() turns into an empty selection with an error.
 */
#include "hotl/jsonpath.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::hotl {

namespace {

using Selector = JsonPath::Selector;
using Segment = JsonPath::Segment;

// Indexes and slice bounds are limited to the integers JSON can carry
// exactly.
constexpr int64_t kMaxExactInt = (int64_t{1} << 53) - 1;

Selector wildcard() {
  Selector s;
  s.kind = Selector::Kind::Wildcard;
  return s;
}

// Thrown only by Parser and caught only in JsonPath::compile; the message already carries the
// offset.
struct SyntaxError {
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The text must start with '$'. Segments are then read until the end. Blanks may stand before a
  // segment, but blanks that run to the end are refused, so "$ .a" is accepted and "$.a " fails.
  std::vector<Segment> parse() {
    if (!eat('$')) fail("expected '$' at the start");
    std::vector<Segment> out;
    for (;;) {
      // Remembered before the blanks are skipped, so the trailing-blank error points at the first
      // blank.
      size_t before = pos_;
      skip_blanks();
      if (at_end()) {
        if (pos_ != before) fail_at(before, "white space after the end of the expression");
        return out;
      }
      out.push_back(segment());
    }
  }

 private:
  [[noreturn]] void fail(std::string what) const { fail_at(pos_, std::move(what)); }
  // Lets an error point at where a token began rather than where the parser stopped.
  [[noreturn]] void fail_at(size_t at, std::string what) const {
    throw SyntaxError{fmt::format("{} at offset {}", what, at)};
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  // peek() returns '\0' at the end, so the at_end() test keeps eat('\0') from succeeding past the
  // text.
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  void expect(char c) {
    if (!eat(c)) fail(at_end() ? fmt::format("expected '{}', found the end", c) : fmt::format("expected '{}'", c));
  }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_blanks() {
    while (!at_end() && blank(s_[pos_])) ++pos_;
  }

  // Bytes at or above 0x80 count as name characters, so a UTF-8 encoded non-ASCII name is taken
  // byte by byte without being checked.
  static bool name_first(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  static bool name_char(unsigned char c) { return name_first(c) || (c >= '0' && c <= '9'); }

  // Tries '[' first, then '.' or '..'. After '..' a bracket, '*' or a name may follow; after a
  // single '.' only '*' or a name may, so "$.[0]" fails with "expected a member name or '*'".
  Segment segment() {
    Segment seg;
    if (eat('[')) {
      seg.selectors = bracketed();
      return seg;
    }
    if (!eat('.')) fail("expected '.', '..' or '['");
    if (eat('.')) {
      seg.descendant = true;
      if (eat('[')) {
        seg.selectors = bracketed();
        return seg;
      }
    }
    if (eat('*')) {
      seg.selectors.push_back(wildcard());
      return seg;
    }
    if (at_end() || !name_first(static_cast<unsigned char>(peek()))) fail("expected a member name or '*'");
    // The name ends at the first byte that is not a name character, so "$.a-b" stops at '-' and
    // the next segment() call then fails on it.
    size_t start = pos_;
    while (!at_end() && name_char(static_cast<unsigned char>(peek()))) ++pos_;
    Selector sel;
    sel.name = std::string(s_.substr(start, pos_ - start));
    seg.selectors.push_back(std::move(sel));
    return seg;
  }

  // Reads a comma-separated list of at least one selector up to ']', with blanks allowed around
  // each; "[]" fails inside selector().
  std::vector<Selector> bracketed() {
    std::vector<Selector> out;
    for (;;) {
      skip_blanks();
      out.push_back(selector());
      skip_blanks();
      if (eat(']')) return out;
      if (at_end()) fail("expected ']', found the end");
      expect(',');
    }
  }

  Selector selector() {
    char c = peek();
    if (c == '\'' || c == '"') {
      Selector sel;
      sel.name = quoted();
      return sel;
    }
    if (c == '*') {
      ++pos_;
      return wildcard();
    }
    if (c == '?') fail("filter selectors are not supported");
    // A leading ':', '-' or digit starts an index or a slice; any other character fails, with a
    // separate message at the end of the input.
    if (c == ':' || c == '-' || (c >= '0' && c <= '9')) return index_or_slice();
    if (at_end()) fail("expected a selector, found the end");
    fail("expected a selector");
  }

  // An integer without leading zeros, "-0" refused, within the exact range.
  int64_t integer() {
    // Digits are added one at a time and checked against kMaxExactInt (2^53 - 1) after each, so
    // v*10+9 never leaves int64. "007" and "-0" are refused with the offset of the number's start.
    size_t start = pos_;
    bool negative = eat('-');
    if (at_end() || peek() < '0' || peek() > '9') fail("expected a digit");
    if (peek() == '0') {
      ++pos_;
      if (negative) fail_at(start, "\"-0\" is not an integer here");
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_at(start, "leading zeros are not allowed");
      return 0;
    }
    int64_t v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      if (v > kMaxExactInt) fail_at(start, "integer out of range");
      ++pos_;
    }
    return negative ? -v : v;
  }

  // A missing bound or step gives nullopt, so "[1:]" leaves end unset and "[::]" keeps step at its
  // default of 1.
  std::optional<int64_t> optional_integer() {
    skip_blanks();
    char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return integer();
    return std::nullopt;
  }

  // A selector that starts with ':' skips the integer and goes straight to the slice branch, so
  // *first is read only after an integer was parsed. "[1:5:2]" gives start 1, end 5, step 2;
  // "[::-1]" leaves start and end unset with step -1.
  Selector index_or_slice() {
    Selector sel;
    std::optional<int64_t> first;
    if (peek() != ':') first = integer();
    skip_blanks();
    if (peek() != ':') {
      sel.kind = Selector::Kind::Index;
      sel.index = *first;
      return sel;
    }
    ++pos_;
    sel.kind = Selector::Kind::Slice;
    sel.start = first;
    sel.end = optional_integer();
    skip_blanks();
    if (eat(':')) {
      if (auto step = optional_integer()) sel.step = *step;
    }
    return sel;
  }

  // Reads exactly four hex digits in either case; "00e9" gives 0xE9.
  uint32_t hex4() {
    if (pos_ + 4 > s_.size()) fail("expected four hexadecimal digits");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else fail_at(pos_ - 1, "expected a hexadecimal digit");
    }
    return v;
  }

  // Decodes a quoted name into UTF-8. Raw control bytes are refused, and besides the JSON escapes
  // only the enclosing quote character may be escaped.
  std::string quoted() {
    size_t open = pos_;
    char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) fail_at(open, "unterminated string");
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) fail_at(open, "unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(pos_ - 6, "lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(eat('\\') && eat('u'))) fail("expected a low surrogate");
            uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(pos_ - 6, "expected a low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          types::append_utf8(out, cp);
          break;
        }
        default:
          if (e == quote) {
            out += e;
            break;
          }
          fail_at(pos_ - 2, "invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A node of one selection: the value, and how it was reached (its parent
// node and the step from it), so locations are built only at the end.
struct Node {
  const types::Json* value;
  // Index in nodes_ of the node this one was reached from.
  int64_t parent;  // -1 for the root
  JsonPathStep step;
};

struct BudgetExceeded {};

class Evaluator {
 public:
  explicit Evaluator(size_t budget) : budget_(budget) {}

  // The root is node 0 with parent -1; its step is never read, because location() stops at parent
  // -1.
  std::vector<int64_t> root(const types::Json& doc) { return {add(&doc, -1, size_t{0})}; }

  // For each input node, a plain segment selects among the node's direct children, while a
  // descendant segment runs its selectors on the node and on every node below it. Results keep
  // input order, so nodes reached from several inputs appear more than once.
  std::vector<int64_t> apply(const Segment& seg, const std::vector<int64_t>& input) {
    std::vector<int64_t> out;
    for (int64_t n : input) {
      if (!seg.descendant) {
        select_children(seg, n, out);
        continue;
      }
      // The node, then its descendants, depth first and in order.
      std::vector<int64_t> stack{n};
      while (!stack.empty()) {
        int64_t cur = stack.back();
        stack.pop_back();
        select_children(seg, cur, out);
        const auto& v = *nodes_[cur].value;
        // Every child visited is added to the arena, so a descendant segment spends budget on the
        // whole subtree, not only on matches. The children are pushed in reverse so the first one
        // is popped next, which gives a pre-order walk: for {"a":[1,2]} the order is root, a,
        // a[0], a[1].
        std::vector<int64_t> kids;
        if (v.is_array()) {
          for (size_t i = 0; i < v.size(); ++i) kids.push_back(add(&v[i], cur, i));
        } else if (v.is_object()) {
          for (auto it = v.begin(); it != v.end(); ++it) kids.push_back(add(&it.value(), cur, it.key()));
        }
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
      }
    }
    return out;
  }

  // Follows parent links up to the root, collecting steps, then reverses them; the cost grows with
  // the node's depth.
  JsonLocation location(int64_t n) const {
    JsonLocation out;
    for (; nodes_[n].parent >= 0; n = nodes_[n].parent) out.push_back(nodes_[n].step);
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  // Refuses a node once nodes_ holds budget_ entries, so with a budget of 0 even the root throws.
  int64_t add(const types::Json* v, int64_t parent, JsonPathStep step) {
    if (nodes_.size() >= budget_) throw BudgetExceeded{};
    nodes_.push_back(Node{v, parent, std::move(step)});
    return static_cast<int64_t>(nodes_.size() - 1);
  }

  void select_children(const Segment& seg, int64_t n, std::vector<int64_t>& out) {
    for (const auto& sel : seg.selectors) select(sel, n, out);
  }

  // A value of the wrong type yields nothing: a name on an array, an index on an object, or any
  // selector on a scalar.
  void select(const Selector& sel, int64_t n, std::vector<int64_t>& out) {
    const types::Json& v = *nodes_[n].value;
    switch (sel.kind) {
      case Selector::Kind::Name:
        if (v.is_object()) {
          auto it = v.find(sel.name);
          if (it != v.end()) out.push_back(add(&it.value(), n, sel.name));
        }
        return;
      case Selector::Kind::Wildcard:
        if (v.is_array()) {
          for (size_t i = 0; i < v.size(); ++i) out.push_back(add(&v[i], n, i));
        } else if (v.is_object()) {
          for (auto it = v.begin(); it != v.end(); ++it) out.push_back(add(&it.value(), n, it.key()));
        }
        return;
      case Selector::Kind::Index: {
        if (!v.is_array()) return;
        auto len = static_cast<int64_t>(v.size());
        // A negative index counts from the end: [-1] on a 3-element array gives 2, while [-4]
        // gives -1 and selects nothing.
        int64_t i = sel.index >= 0 ? sel.index : len + sel.index;
        if (i >= 0 && i < len) out.push_back(add(&v[static_cast<size_t>(i)], n, static_cast<size_t>(i)));
        return;
      }
      case Selector::Kind::Slice: {
        // A zero step selects nothing.
        if (!v.is_array() || sel.step == 0) return;
        auto len = static_cast<int64_t>(v.size());
        auto norm = [len](int64_t i) { return i >= 0 ? i : len + i; };
        if (sel.step > 0) {
          // For a positive step, both bounds are normalized, clamped to [0, len] and walked
          // upward. [1:5:2] on four elements gives lo 1 and hi 4, then visits 1 and 3.
          int64_t lo = std::clamp<int64_t>(norm(sel.start.value_or(0)), 0, len);
          int64_t hi = std::clamp<int64_t>(norm(sel.end.value_or(len)), 0, len);
          for (int64_t i = lo; i < hi; i += sel.step) out.push_back(add(&v[static_cast<size_t>(i)], n, static_cast<size_t>(i)));
        } else {
          // For a negative step, the walk goes from start down to just above end, both clamped to
          // [-1, len-1]. An absent end becomes -1, so the walk reaches index 0: [::-1] on three
          // elements visits 2, 1, 0.
          int64_t hi = std::clamp<int64_t>(norm(sel.start.value_or(len - 1)), -1, len - 1);
          int64_t lo = std::clamp<int64_t>(sel.end ? norm(*sel.end) : -1, -1, len - 1);
          for (int64_t i = hi; lo < i; i += sel.step) out.push_back(add(&v[static_cast<size_t>(i)], n, static_cast<size_t>(i)));
        }
        return;
      }
    }
  }

  size_t budget_;
  std::vector<Node> nodes_;
};

}  // namespace

// The constructor is private, so the shared_ptr is built with new here. On a syntax error, path
// stays null and error holds the message.
JsonPathCompileResult JsonPath::compile(std::string_view expression) {
  JsonPathCompileResult out;
  try {
    Parser parser(expression);
    auto segments = parser.parse();
    auto path = std::shared_ptr<JsonPath>(new JsonPath());
    path->segments_ = std::move(segments);
    out.path = std::move(path);
  } catch (const SyntaxError& e) {
    out.error = e.message;
  }
  return out;
}

// Each call makes its own Evaluator, so selections share nothing. Locations are built only after
// all segments have run; on BudgetExceeded the partial result is dropped and only the error is
// returned.
JsonPathSelection JsonPath::select(const types::Json& document, size_t node_budget) const {
  JsonPathSelection out;
  try {
    Evaluator ev(node_budget);
    auto nodes = ev.root(document);
    for (const auto& seg : segments_) nodes = ev.apply(seg, nodes);
    out.locations.reserve(nodes.size());
    for (int64_t n : nodes) out.locations.push_back(ev.location(n));
  } catch (const BudgetExceeded&) {
    out.locations.clear();
    out.error = fmt::format("selection abandoned after visiting {} nodes", node_budget);
  }
  return out;
}

// Indexes print bare and names are single-quoted; the steps ["a'b", 0] give $['a\'b'][0].
std::string location_to_string(const JsonLocation& location) {
  std::string out = "$";
  for (const auto& step : location) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      out += "['";
      for (char c : *key) {
        switch (c) {
          case '\'': out += "\\'"; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (static_cast<unsigned char>(c) < 0x20) {
              out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else {
              out += c;
            }
        }
      }
      out += "']";
    } else {
      out += fmt::format("[{}]", std::get<size_t>(step));
    }
  }
  return out;
}

}  // namespace kestrune::hotl
