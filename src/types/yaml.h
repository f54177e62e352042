// YAML reading: the generic value tree, the error of every YAML reader, and
// the cursor over which the declarative documents (pack manifests, agent
// definitions, watches, anomaly detectors, evaluation cases) and the
// configuration file are read.
//
// A text is first tokenised by libyaml into a flat list of events with their
// positions (one document only); readers then walk those events once. Aliases
// replay the events of their anchor, bounded by a repetition budget, and
// nested collections spend a nesting budget, so hostile texts fail with an
// error instead of exhausting memory or the stack.
//
// Scalar resolution: a plain scalar is null (empty, ~, null, Null, NULL),
// boolean (true/True/TRUE, false/False/FALSE), integer (decimal, 0x, 0o, 0b,
// an optional sign before any of them; a decimal digit string with a leading
// zero such as 007 stays text), float (decimal with fraction and/or exponent,
// .inf/.Inf/.INF with optional sign, .nan/.NaN/.NAN), or else text. Quoted and
// block scalars are always text. The core tags !!str, !!int, !!float, !!bool
// and !!null pick the reading of their scalar.
//
// Everything here is pure: no state is shared between calls, and every
// function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/error.h"
#include "types/json.h"

namespace kestrune::types {

// A place in a YAML text. Lines and columns count from 1; line 0 means
// "unknown". Columns count characters.
struct YamlMark {
  size_t line = 0;
  size_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const YamlMark&) const = default;
};

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The error of every YAML reader. Display text:
//   "<path>: <message> at line L column C"
// where the path is left out at the document's root and the position when it
// is unknown. A path joins mapping keys with "." and writes sequence items as
// "[i]" after their parent, e.g. "input_messages[1].role".
class SpecReadError : public Error {
 public:
  enum class Kind {
    Syntax,             // libyaml's own description of a malformed text
    MultipleDocuments,  // the text holds a second document
    RecursionLimit,     // nesting deeper than the budget
    RepetitionLimit,    // aliases replayed more than the budget allows
    UnknownAnchor,      // an alias names no anchor defined before it
    DuplicateEntry,     // a key repeated in a generic mapping
    Data,               // a node that does not fit the record being read
  };

  SpecReadError(Kind kind, std::string message, YamlMark mark = {}, std::string path = {});

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const YamlMark& mark() const { return mark_; }
  const std::string& path() const { return path_; }
  Diag diagnostic() const override;

  // The same error placed at `mark` and `path`.
  SpecReadError located(YamlMark mark, std::string path) const;

 private:
  Kind kind_;
  std::string message_;
  YamlMark mark_;
  std::string path_;
};

// A generic YAML value: exactly what was read, with the position it came
// from. Scalars also keep their text as written (after quote removal and
// folding) and their style, so a configuration reader can tell a quoted "8080"
// from a plain 8080. Mapping entries keep document order; the generic reader
// refuses repeated keys, the buffered reader (for tagged unions) keeps them.
class YamlValue {
 public:
  enum class Kind { Null, Bool, UInt, Int, Float, String, Sequence, Mapping, Tagged };
  using Sequence = std::vector<YamlValue>;
  using Entry = std::pair<YamlValue, YamlValue>;
  using Mapping = std::vector<Entry>;

  YamlValue() = default;  // null
  static YamlValue null();
  static YamlValue boolean(bool v);
  static YamlValue uinteger(uint64_t v);
  static YamlValue integer(int64_t v);  // negative values; >= 0 gives UInt
  static YamlValue floating(double v);
  static YamlValue string(std::string v, ScalarStyle style = ScalarStyle::DoubleQuoted);
  static YamlValue sequence(Sequence items);
  static YamlValue mapping(Mapping entries);
  // `tag` without its leading '!': a node written !point {x: 1} has tag "point".
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_scalar() const { return kind_ <= Kind::String; }
  bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::Int || kind_ == Kind::Float; }

  // REQUIRES: the matching kind.
  bool as_bool() const { return b_; }
  uint64_t as_uint() const { return u_; }
  int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return text_; }
  const Sequence& as_sequence() const { return items_; }
  const Mapping& as_mapping() const { return entries_; }
  const std::string& tag() const { return tag_; }
  const YamlValue& tagged_value() const { return items_.front(); }

  // A mapping's value under the string key `key`, or nullptr (also when this
  // is not a mapping). With repeated keys, the first.
  const YamlValue* find(std::string_view key) const;

  // Scalars: the text as written; empty for collections.
  const std::string& scalar_text() const { return text_; }
  ScalarStyle style() const { return style_; }
  const YamlMark& mark() const { return mark_; }

  YamlValue& set_mark(YamlMark m) {
    mark_ = m;
    return *this;
  }
  YamlValue& set_scalar_text(std::string text, ScalarStyle style);

  // Content equality: kind, value, tag and children. Positions, styles and
  // the written text of numbers do not take part.
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0;
  std::string text_;
  std::string tag_;
  Sequence items_;  // Sequence items; Tagged: the one tagged value
  Mapping entries_;
  YamlMark mark_;
  ScalarStyle style_ = ScalarStyle::Plain;
};

// How a reader error names a value it found: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "unit value", "sequence", "map",
// "tagged value `!t`".
std::string describe_yaml_value(const YamlValue& v);

// The value as JSON: null, booleans, numbers and texts as such (non-finite
// floats as null), sequences as arrays, mappings as objects. Scalar keys are
// taken as their written text; a repeated key keeps its first place and its
// last value. Collection keys and tagged values fail with a Data error.
Json yaml_to_json(const YamlValue& v);

struct YamlLimits {
  // Records, lists, tagged unions and generic collections may nest this deep.
  size_t max_depth = 128;
  // Alias replays may add up to this many times the document's event count.
  size_t alias_factor = 100;
};

// Reads the single document of `text` as a generic value. A text holding no
// document reads as null. Throws SpecReadError (a second document gives
// Kind::MultipleDocuments).
YamlValue read_yaml_value(std::string_view text, const YamlLimits& limits = {});
// The same in one pass, telling a text without a document (empty, blank or
// comment-only: nullopt) from one whose document is null ("---", "~").
std::optional<YamlValue> read_yaml_value_if_present(std::string_view text, const YamlLimits& limits = {});

// The number of documents in `text` (0 for an empty or comment-only text).
// Throws SpecReadError on a syntax error and on nesting that the document
// readers refuse while tokenising (Kind::RecursionLimit), so a hostile text
// costs no more here than there.
size_t count_yaml_documents(std::string_view text);

// ---------------------------------------------------------------------------
// The reading frame used by the document readers.

// The events of the first document of a text, with their positions.
class YamlDocument {
 public:
  // Tokenises `text`. Throws SpecReadError on a syntax error or an alias
  // naming no anchor. An empty, blank or comment-only text gives one empty
  // document (a single empty plain scalar).
  static YamlDocument parse(std::string_view text);
  // As parse, but a syntax error ends the events where it arose instead of
  // failing: collections left open are closed (a key without its value gets
  // an empty one) and the error is kept, so a reader can report a fault it
  // meets before that point. An empty or comment-only text has no document.
  static YamlDocument parse_until_error(std::string_view text);

  // Fails with Kind::MultipleDocuments when the text holds a second document.
  void check_single() const;
  bool has_document() const { return has_document_; }
  bool has_second_document() const { return second_document_.has_value(); }
  const std::optional<SpecReadError>& syntax_error() const { return syntax_error_; }
  // The events read before a syntax error (all of them without one); the
  // events from here on only close what was open.
  size_t complete_events() const { return syntax_error_ ? complete_events_ : events_.size(); }

  struct Event {
    enum class Type : uint8_t { Scalar, SequenceStart, MappingStart, End, Alias };
    Type type;
    ScalarStyle style = ScalarStyle::Plain;
    YamlMark mark;
    std::string tag;    // as libyaml resolved it; empty when none
    std::string value;  // scalar text
    size_t link = 0;    // starts: index of the matching End; Alias: the anchored node
  };
  const std::vector<Event>& events() const { return events_; }

 private:
  static YamlDocument parse_events(std::string_view text, bool stop_at_error);
  std::vector<Event> events_;
  std::optional<YamlMark> second_document_;
  std::optional<SpecReadError> syntax_error_;
  size_t complete_events_ = 0;
  bool has_document_ = false;
};

// A field of a record: its name and whether it must be present. Absent
// optional fields keep the value the caller initialised them with.
struct YamlField {
  std::string_view name;
  bool required = false;
};

// Maps a key to the index of the field it names, or nullopt to skip it.
using YamlFieldIdentifier = std::function<std::optional<size_t>(std::string_view)>;

// A tagged union (tag key "kind") read into a buffer: the chosen variant and
// its remaining entries, or, in the positional form, its field values.
struct YamlTaggedNode {
  size_t variant = 0;
  bool positional = false;
  YamlValue::Mapping entries;            // mapping form, "kind" removed
  std::vector<YamlValue> items;          // positional form, tag removed
};

// A cursor over a document's events. Every read consumes exactly one node
// (following an alias in its place). Errors raised while reading a node carry
// that node's position and path unless a deeper node already gave its own.
class YamlCursor {
 public:
  explicit YamlCursor(const YamlDocument& doc, const YamlLimits& limits = {});

  // A record from a mapping (an empty plain scalar reads as an empty
  // mapping). `expected` is the invalid-type expectation ("struct Name").
  // Keys are read as text and matched exactly; keys naming no field are
  // skipped with their values; a repeated field fails with "duplicate field
  // `k`" (placed at the repeated key, or at the record's mapping after
  // place_duplicate_fields_at_record()); absent required fields fail, in
  // declaration order, with "missing field `k`" (placed at the record).
  // `on_field(index, cursor)` must read the value.
  void read_record(std::string_view expected, std::span<const YamlField> fields,
                   const std::function<void(size_t, YamlCursor&)>& on_field,
                   const YamlFieldIdentifier& identify = {});

  // Any scalar, exactly as written (no resolution; tags ignored).
  std::string read_text();
  // A list from a sequence (an empty plain scalar reads as the empty list).
  // `on_item` must read one item; the path gains "[i]".
  void read_list(const std::function<void(YamlCursor&)>& on_item);
  // Consumes the next node and returns true when it is a none: a plain empty
  // scalar or null word without a tag other than !!null. Otherwise consumes
  // nothing.
  bool read_none();
  std::optional<std::string> read_optional_text();

  uint64_t read_u64();
  int64_t read_i64();
  // A signed integer that must lie in [min, max]; outside it fails with
  // "invalid value: integer `n`, expected <expected>".
  int64_t read_i64_within(int64_t min, int64_t max, std::string_view expected);
  double read_f64();  // integers are accepted
  bool read_bool();

  // A name of an enumeration: a scalar equal to one of `names`, or a local
  // tag !name on an empty or null node. Returns the name's index.
  size_t read_name(std::span<const std::string_view> names);

  // A generic value, keys unique.
  YamlValue read_value();
  // A generic value keeping repeated keys (the buffered tree of unions).
  YamlValue read_buffered();
  // A JSON value: scalars resolved, keys as text; repeated keys keep their
  // first place and last value.
  Json read_json();
  // A JSON object from a mapping (an empty plain scalar reads as the empty
  // object); anything else fails expecting "a map".
  Json read_json_object();

  // A tagged union whose tag key is "kind": `union_name` for the expectation
  // "internally tagged enum Name", `tags` the variant tags in declaration order.
  YamlTaggedNode read_tagged(std::string_view union_name, std::span<const std::string_view> tags);
  // The same, strictly typed (the form evaluation assertions are read in):
  // every key and value is buffered with each plain scalar typed by its
  // written form (null, boolean, 64-bit integer, finite float, else text;
  // quoted and block scalars are text), core tags must fit their scalar,
  // integers of 65 to 128 bits and local tags fail where they stand. The
  // kind is the text of any scalar. A local tag on the node itself, a scalar
  // node, a missing or repeated kind fail with the union's texts.
  YamlTaggedNode read_tagged_typed(std::string_view union_name, std::span<const std::string_view> tags);

  // Skips the next node whatever its shape (aliases are not followed).
  void skip();

  // From now on read_record places "duplicate field" at the record's mapping,
  // like "missing field", instead of at the repeated key.
  void place_duplicate_fields_at_record() { duplicates_at_record_ = true; }

  // The path of the node being read ("" at the root).
  std::string current_path() const;
  // The index of the next event; after a failure, where the reader stood.
  size_t position() const { return pos_; }

 private:
  friend struct YamlDepthGuard;
  friend struct YamlPathGuard;
  struct PathSegment {
    bool is_index;
    size_t index;
    std::string key;
  };
  template <typename F>
  auto node(F&& f) -> decltype(f(std::declval<const YamlDocument::Event&>()));
  void push_key(std::string key) { path_.push_back({false, 0, std::move(key)}); }
  void push_index(size_t i) { path_.push_back({true, i, {}}); }
  void pop_path() { path_.pop_back(); }
  const YamlDocument::Event& peek_resolved() const;
  std::string read_key_text();
  [[noreturn]] void fail_at_key(size_t key_at, std::string message) const;
  size_t read_variant_identifier(std::span<const std::string_view> tags);
  size_t read_variant_text(std::span<const std::string_view> tags);
  YamlValue read_generic(bool unique_keys);
  YamlValue read_typed(std::string_view wide_integer_expectation);

  const std::vector<YamlDocument::Event>& ev_;
  YamlLimits limits_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  size_t replayed_ = 0;
  std::vector<PathSegment> path_;
  bool duplicates_at_record_ = false;
};

// Reads the root of `text` with `read_root(cursor)`, then checks that the text
// holds one document only. Either the whole result or a SpecReadError.
template <typename F>
auto read_yaml_document(std::string_view text, F&& read_root) {
  YamlDocument doc = YamlDocument::parse(text);
  YamlCursor cursor(doc);
  auto result = read_root(cursor);
  doc.check_single();
  return result;
}

// Readers of buffered values (the fields of tagged and untagged unions).
// Errors have no position: the enclosing record or list read from the text
// supplies it.
namespace yaml_buffered {

[[noreturn]] void fail(std::string message);
[[noreturn]] void invalid_type(const YamlValue& found, std::string_view expected);

std::string text(const YamlValue& v);  // only a value that resolved to text
std::optional<std::string> optional_text(const YamlValue& v);
uint64_t u64(const YamlValue& v);
int64_t i64(const YamlValue& v);
double f64(const YamlValue& v);
void list(const YamlValue& v, const std::function<void(const YamlValue&)>& on_item);
// A record from a buffered mapping, with the rules of YamlCursor::read_record.
void record(const YamlValue& v, std::string_view expected, std::span<const YamlField> fields,
            const std::function<void(size_t, const YamlValue&)>& on_field,
            const YamlFieldIdentifier& identify = {});
// The fields of the chosen variant of a tagged node. `expected` names the
// variant ("struct variant Union::Variant") for length errors of the
// positional form, whose trailing optional fields may be left out.
void variant(const YamlTaggedNode& node, std::string_view expected, std::span<const YamlField> fields,
             const std::function<void(size_t, const YamlValue&)>& on_field,
             const YamlFieldIdentifier& identify = {});

}  // namespace yaml_buffered

// Texts shared by the readers.
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

}  // namespace kestrune::types
