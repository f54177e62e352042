// Errors of the system's components.
//
// Every component owns one error type derived from `Error`. An error has
// three faces:
//   * its display text, returned by what(): the message a user reads;
//   * its diagnostic form (diagnostic()): the variant's name with its fields,
//     written into log fields and failure diagnostics;
//   * an optional cause: the error it wraps, which chain printers walk.
//
// Errors are thrown as exceptions and travel through coroutines unchanged.
// Foreign errors (operating system, SQLite, JSON reader) are translated once,
// at the edge, into the component's own type.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::types {

// A value in a diagnostic form: text (rendered quoted), an integer, a list,
// a bare word, or a nested tuple-like / record-like form.
class Diag {
 public:
  static Diag text(std::string_view s);
  static Diag integer(int64_t v);
  static Diag uinteger(uint64_t v);
  static Diag boolean(bool v);
  // Written as given, without quotes (a name, or a foreign error's form).
  static Diag raw(std::string s);
  static Diag list(std::vector<Diag> items);
  // Name(f1, f2) — a choice with unnamed fields; Name alone when empty.
  static Diag tuple(std::string name, std::vector<Diag> fields = {});
  // Name { a: x, b: y } — a choice or record with named fields.
  static Diag record(std::string name, std::vector<std::pair<std::string, Diag>> fields);

  // One-line form, or the multi-line ("alternate") form.
  std::string render(bool multiline = false) const;

 private:
  enum class Kind { Raw, List, Tuple, Record };
  Kind kind_ = Kind::Raw;
  std::string name_;  // Raw: the text; Tuple/Record: the name
  std::vector<std::pair<std::string, Diag>> fields_;
  void render_into(std::string& out, bool multiline, int indent) const;
};

// Quotes a text the way diagnostic forms show texts and paths.
std::string debug_quote(std::string_view s);

class Error : public std::exception {
 public:
  explicit Error(std::string display, std::exception_ptr cause = nullptr)
      : display_(std::move(display)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // The diagnostic form; components override it.
  virtual Diag diagnostic() const { return Diag::tuple("Error", {Diag::text(display_)}); }
  std::string debug(bool multiline = false) const { return diagnostic().render(multiline); }

  const std::exception_ptr& cause() const noexcept { return cause_; }

 protected:
  std::string display_;
  std::exception_ptr cause_;
};

// A context message around a cause: "open SQLite store", "load config: ".
class ContextError : public Error {
 public:
  ContextError(std::string context, std::exception_ptr cause)
      : Error(std::move(context), std::move(cause)) {}
  Diag diagnostic() const override;
};

// Throws a ContextError holding `context` whose cause is the exception being
// handled. Call only from inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `f`, wrapping anything it throws in `context`.
template <typename F>
auto with_context(std::string context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    rethrow_with_context(std::move(context));
  }
}

// The display texts of an error and its causes, outermost first.
std::vector<std::string> error_chain(const std::exception_ptr& e);
std::vector<std::string> error_chain(const std::exception& e);

// The command line's rendering of a failure:
//   Error: <outer>
//
//   Caused by:
//       0: <cause>
//       1: <cause of cause>
std::string format_error_chain(const std::exception_ptr& e);

// The diagnostic form of any exception: an Error's own form, else its text.
std::string debug_of(const std::exception_ptr& e, bool multiline = false);

}  // namespace kestrune::types
