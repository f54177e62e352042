/*
 * Builds and renders Diag trees, quotes text for them, and walks error cause chains. Diag values
 * come only from the static factories. render walks the fields recursively, either on one line or
 * across several lines with four blanks of indent per level. error_chain follows each Error's
 * cause by rethrowing its exception_ptr, and format_error_chain builds the command line's failure
 * text from that chain. debug_of picks the diagnostic form of any exception.
 */
#include "types/error.h"

#include <fmt/format.h>

namespace kestrune::types {

// Texts are written in the quoted, escaped form that debug_quote produces.
Diag Diag::text(std::string_view s) { return raw(debug_quote(s)); }
Diag Diag::integer(int64_t v) { return raw(std::to_string(v)); }
Diag Diag::uinteger(uint64_t v) { return raw(std::to_string(v)); }
Diag Diag::boolean(bool v) { return raw(v ? "true" : "false"); }

Diag Diag::raw(std::string s) {
  Diag d;
  d.kind_ = Kind::Raw;
  d.name_ = std::move(s);
  return d;
}

Diag Diag::list(std::vector<Diag> items) {
  Diag d;
  d.kind_ = Kind::List;
  // List and tuple fields carry empty names; names are written only for records.
  for (auto& i : items) d.fields_.emplace_back(std::string(), std::move(i));
  return d;
}

Diag Diag::tuple(std::string name, std::vector<Diag> fields) {
  Diag d;
  d.kind_ = Kind::Tuple;
  d.name_ = std::move(name);
  for (auto& f : fields) d.fields_.emplace_back(std::string(), std::move(f));
  return d;
}

Diag Diag::record(std::string name, std::vector<std::pair<std::string, Diag>> fields) {
  Diag d;
  d.kind_ = Kind::Record;
  d.name_ = std::move(name);
  d.fields_ = std::move(fields);
  return d;
}

std::string Diag::render(bool multiline) const {
  std::string out;
  render_into(out, multiline, 0);
  return out;
}

// One-line output looks like `Name(a, b)`, `Os { code: 2 }` or `[a, b]`. A tuple or record without
// fields is written as its bare name, and an empty list as "[]". The multi-line form writes each
// field on its own line, followed by a comma, and puts the closer at the parent's indent, for
// example "Os {\n    code: 2,\n}".
void Diag::render_into(std::string& out, bool multiline, int indent) const {
  if (kind_ == Kind::Raw) {
    out += name_;
    return;
  }
  out += name_;
  if ((kind_ == Kind::Tuple || kind_ == Kind::Record) && fields_.empty()) return;
  const char* open = kind_ == Kind::List ? "[" : kind_ == Kind::Tuple ? "(" : " {";
  const char* close = kind_ == Kind::List ? "]" : kind_ == Kind::Tuple ? ")" : "}";
  out += open;
  if (kind_ == Kind::List && fields_.empty()) {
    out += close;
    return;
  }
  if (multiline) {
    out += '\n';
    std::string pad(static_cast<size_t>(indent + 4), ' ');
    for (const auto& [name, value] : fields_) {
      out += pad;
      if (kind_ == Kind::Record) out += name + ": ";
      value.render_into(out, true, indent + 4);
      out += ",\n";
    }
    out += std::string(static_cast<size_t>(indent), ' ');
    out += close;
    return;
  }
  if (kind_ == Kind::Record) out += ' ';
  bool first = true;
  for (const auto& [name, value] : fields_) {
    if (!first) out += ", ";
    first = false;
    if (kind_ == Kind::Record) out += name + ": ";
    value.render_into(out, false, indent);
  }
  if (kind_ == Kind::Record) out += ' ';
  out += close;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes come back as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
  // is 4; each following byte must match 10xxxxxx.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Rejects C0 controls, DEL, C1 controls, the line and paragraph separators, U+FEFF and U+200B to
// U+200F; debug_quote escapes these.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  return true;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_printable(cp) && cp != 0xFFFD) {
      out.append(s.substr(start, i - start));
    } else if (cp == 0xFFFD && i - start == 3) {
      out.append(s.substr(start, 3));  // a genuine U+FFFD
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

Diag ContextError::diagnostic() const {
  return Diag::record("Context", {{"context", Diag::text(display_)},
                                  {"source", Diag::raw(debug_of(cause_))}});
}

void rethrow_with_context(std::string context) {
  throw ContextError(std::move(context), std::current_exception());
}

// Each link is rethrown so that its type can be tested. An Error adds its display text and
// continues with its cause; any other std::exception ends the chain with its what(); anything else
// ends it with "unknown error". A null pointer gives an empty list.
std::vector<std::string> error_chain(const std::exception_ptr& e) {
  std::vector<std::string> out;
  std::exception_ptr cur = e;
  while (cur) {
    try {
      std::rethrow_exception(cur);
    } catch (const Error& err) {
      out.push_back(err.display());
      cur = err.cause();
    } catch (const std::exception& err) {
      out.emplace_back(err.what());
      cur = nullptr;
    } catch (...) {
      out.emplace_back("unknown error");
      cur = nullptr;
    }
  }
  return out;
}

// Begins with the given exception's own text, with no rethrow, then appends its causes when it is
// an Error.
std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out{e.what()};
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    auto rest = error_chain(err->cause());
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

namespace {
// Appends `msg`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, const std::string& msg, size_t indent) {
  for (char c : msg) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

// A single cause is written indented under "Caused by:" with no number. Two or more causes are
// numbered from 0, with the number right-aligned in five columns, so "    0: " is 7 wide, and each
// continuation line is indented 7 to line up after it. An empty chain gives "Error: unknown
// error".
std::string format_error_chain(const std::exception_ptr& e) {
  auto chain = error_chain(e);
  if (chain.empty()) return "Error: unknown error";
  std::string out = "Error: " + chain[0];
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
      out += "\n    ";
      append_indented(out, chain[1], 4);
    } else {
      for (size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain[i], 7);
      }
    }
  }
  return out;
}

// A null pointer gives "None", and a non-standard exception gives "Unknown".
std::string debug_of(const std::exception_ptr& e, bool multiline) {
  if (!e) return "None";
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.debug(multiline);
  } catch (const std::exception& err) {
    return debug_quote(err.what());
  } catch (...) {
    return "Unknown";
  }
}

}  // namespace kestrune::types
