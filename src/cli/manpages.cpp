#include "cli/manpages.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/process.h"
#include "types/file_output.h"
#include "types/version.h"

namespace kestrune::cli {

ManPageError::ManPageError(std::string message, int os_error)
    : Error(std::move(message)), os_error_(os_error) {}

types::Diag ManPageError::diagnostic() const {
  return types::Diag::record("Os", {{"code", types::Diag::integer(os_error_)},
                                    {"message", types::Diag::text(display_)}});
}

namespace {

constexpr size_t kLineWidth = 80;

[[noreturn]] void throw_os(std::string context, int err) {
  auto cause = std::make_exception_ptr(
      ManPageError(fmt::format("{} (os error {})", std::strerror(err), err), err));
  throw types::ContextError(std::move(context), cause);
}

// ---- roff text ----

// Decodes one UTF-8 sequence at `i` (advancing it); malformed bytes come
// back as U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Plain text as roff: backslashes and hyphens escaped, non-ASCII characters
// as \[uXXXX]. Line-start control characters are handled when filling.
std::string escape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += fmt::format("\\[u{:04X}]", static_cast<uint32_t>(next_code_point(text, i)));
      continue;
    }
    ++i;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + escape(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + escape(text) + "\\fR"; }

// The length of the roff atom at `i`: an escape ("\-", "\fB", "\[u2014]")
// or one byte.
size_t atom_length(std::string_view roff, size_t i) {
  if (roff[i] != '\\' || i + 1 >= roff.size()) return 1;
  if (roff[i + 1] == 'f' && i + 2 < roff.size()) return 3;
  if (roff[i + 1] == '[') {
    size_t close = roff.find(']', i);
    return close == std::string_view::npos ? 2 : close - i + 1;
  }
  return 2;
}

// Fills roff text (escapes done, no control lines) into lines of at most
// kLineWidth bytes, breaking at blanks. A word longer than a line is cut
// between escapes into pieces joined by "\c" (no blank where they meet).
// A line that would start with a control character is protected.
std::string fill(std::string_view roff) {
  std::string out;
  std::string line;
  auto flush = [&] {
    if (line.empty()) return;
    if (line.front() == '.' || line.front() == '\'') line.insert(0, "\\&");
    out += line + "\n";
    line.clear();
  };
  // Bytes a line takes once protected.
  auto cost = [](std::string_view l) {
    return l.size() + ((!l.empty() && (l.front() == '.' || l.front() == '\'')) ? 2 : 0);
  };
  // Room for the "\&" a piece may need and its "\c".
  constexpr size_t kPiece = kLineWidth - 4;
  size_t i = 0;
  while (i < roff.size()) {
    size_t j = roff.find(' ', i);
    if (j == std::string_view::npos) j = roff.size();
    std::string_view word = roff.substr(i, j - i);
    i = j + 1;
    if (word.empty()) continue;
    if (!line.empty() && cost(line) + 1 + word.size() > kLineWidth) flush();
    if (line.empty() && cost(word) > kLineWidth) {
      flush();
      size_t k = 0;
      while (word.size() - k > kPiece) {
        size_t end = k;
        while (end < word.size() && end - k + atom_length(word, end) <= kPiece) end += atom_length(word, end);
        if (end == k) end = k + atom_length(word, k);  // an escape longer than a piece
        line.assign(word.substr(k, end - k));
        line += "\\c";
        flush();
        k = end;
      }
      word = word.substr(k);
    }
    if (!line.empty()) line += ' ';
    line.append(word);
  }
  flush();
  return out;
}

// Paragraphs (separated by an empty line) as filled text with .PP between.
std::string paragraphs(std::string_view text) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string body = fill(escape(text.substr(start, end - start)));
    if (!body.empty()) {
      if (!first) out += ".PP\n";
      out += body;
      first = false;
    }
    start = end + 2;
  }
  return out;
}

// ---- sections ----

std::string value_of(const Arg& a) { return "<" + a.value_name_text() + ">"; }

std::string synopsis_item(const Arg& a) {
  std::string item;
  if (a.is_positional()) {
    item = italic(value_of(a));
    if (!a.is_required()) item = "[" + item + "]";
    return item;
  }
  item = bold(a.flag_name());
  if (a.kind() != ArgKind::Switch) {
    item += a.missing_value() ? " [" + italic(value_of(a)) + "]" : " " + italic(value_of(a));
  }
  if (!a.is_required()) item = "[" + item + "]";
  if (a.kind() == ArgKind::List) item += "...";
  return item;
}

std::string option_tag(const Arg& a) {
  if (a.is_positional()) return italic(value_of(a));
  std::string tag = bold(a.flag_name());
  if (a.kind() == ArgKind::Switch) return tag;
  return tag + (a.missing_value() ? " [" + italic(value_of(a)) + "]" : " " + italic(value_of(a)));
}

std::string option_body(const Arg& a) {
  std::string text = a.help_text();
  auto add = [&](const std::string& s) { text += (text.empty() ? "" : " ") + s; };
  if (!a.env_var().empty()) add("[env: " + a.env_var() + "]");
  if (a.default_text() && !a.default_text()->empty()) add("[default: " + *a.default_text() + "]");
  if (!a.choice_names().empty()) {
    std::string list;
    for (const auto& c : a.choice_names()) list += (list.empty() ? "" : ", ") + c;
    add("[possible values: " + list + "]");
  }
  return text;
}

std::string quoted_macro_arg(std::string_view s) { return "\"" + escape(s) + "\""; }

// A new page is 0644 (less the umask); a page replaced keeps its mode.
constexpr types::FileOutputOptions kManPageOutput{.mode = 0644, .keep_replaced_mode = true};

// Runs `step` on the page at `path` under "write <path>".
template <typename F>
void page_step(const std::filesystem::path& path, F&& step) {
  const std::string context = "write " + path.string();
  try {
    step();
  } catch (const types::FileError& e) {
    throw_os(context, e.os_error());
  } catch (...) {
    types::rethrow_with_context(context);
  }
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  page_step(path, [&] { types::write_file_replacing(path, content, kManPageOutput); });
}

}  // namespace

std::string render_man_page(const Command& cmd, std::string_view invocation,
                            const std::vector<const Arg*>& inherited, const std::string& source,
                            const std::string& date) {
  std::string out;
  // The title and NAME carry the command's own name, as it is written; the
  // synopsis the name it is invoked by.
  // The date stays unescaped: mandoc reads it as YYYY-MM-DD.
  out += fmt::format(".TH {} 1 \"{}\" {}\n", quoted_macro_arg(cmd.name()), date, quoted_macro_arg(source));

  out += ".SH NAME\n";
  std::string name_line = escape(cmd.name());
  if (!cmd.about_text().empty()) name_line += " \\- " + escape(cmd.about_text());
  out += fill(name_line);

  std::vector<const Arg*> args;
  for (const auto& a : cmd.args()) {
    if (!a.is_positional()) args.push_back(&a);
  }
  for (const Arg* g : inherited) {
    bool shadowed = false;
    for (const Arg* a : args) shadowed = shadowed || a->flag_name() == g->flag_name();
    if (!shadowed) args.push_back(g);
  }
  for (const Arg* p : cmd.positionals()) args.push_back(p);

  out += ".SH SYNOPSIS\n";
  std::string synopsis = bold(invocation);
  for (const Arg* a : args) synopsis += " " + synopsis_item(*a);
  synopsis += " [" + bold("-h") + "|" + bold("--help") + "]";
  if (!cmd.version_text().empty()) synopsis += " [" + bold("-V") + "|" + bold("--version") + "]";
  if (!cmd.subcommands().empty()) synopsis += " <" + italic("subcommands") + ">";
  out += fill(synopsis);

  const std::string& description = cmd.long_about_text();
  if (!description.empty()) {
    out += ".SH DESCRIPTION\n";
    out += paragraphs(description);
  }

  out += ".SH OPTIONS\n";
  for (const Arg* a : args) {
    out += ".TP\n" + fill(option_tag(*a));
    std::string body = option_body(*a);
    if (!body.empty()) out += fill(escape(body));
  }
  out += ".TP\n" + fill(bold("-h") + ", " + bold("--help")) + fill(escape("Print help"));
  if (!cmd.version_text().empty()) {
    out += ".TP\n" + fill(bold("-V") + ", " + bold("--version")) + fill(escape("Print version"));
  }

  bool any_visible = false;
  for (const auto& sub : cmd.subcommands()) any_visible = any_visible || !sub.is_hidden();
  if (any_visible) {
    out += ".SH SUBCOMMANDS\n";
    for (const auto& sub : cmd.subcommands()) {
      if (sub.is_hidden()) continue;
      out += ".TP\n" + fill(escape(fmt::format("{}-{}(1)", cmd.name(), sub.name())));
      if (!sub.about_text().empty()) out += fill(escape(sub.about_text()));
    }
  }

  if (!cmd.version_text().empty()) {
    out += ".SH VERSION\n";
    out += fill(escape("v" + cmd.version_text()));
  }
  return out;
}

std::vector<std::filesystem::path> write_man_pages(const Command& root, const std::filesystem::path& outdir) {
  const std::string date = types::kReleaseDate;
  const std::string source = root.name() + " " + root.version_text();
  const std::string root_name = root.name();

  // Every page's target is checked before any page is written: one that is
  // not a regular file (a directory, a FIFO) stops the run with none
  // replaced.
  std::vector<std::filesystem::path> pages{outdir / (root_name + ".1")};
  for (const auto& sub : root.subcommands()) pages.push_back(outdir / (root_name + "-" + sub.name() + ".1"));
  for (const auto& path : pages) page_step(path, [&] { types::resolve_output_target(path); });

  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  if (!ec && !std::filesystem::is_directory(outdir, ec)) {
    // An existing file of that name: create_directories leaves it alone.
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) throw_os("create output directory " + outdir.string(), ec.value());

  std::vector<std::filesystem::path> written;
  {
    std::string page = types::with_context("render top-level man page", [&] {
      return render_man_page(root, root_name, {}, source, date);
    });
    auto path = outdir / (root_name + ".1");
    write_file(path, page);
    written.push_back(std::move(path));
  }

  std::vector<const Arg*> globals;
  for (const auto& a : root.args()) {
    if (a.is_global()) globals.push_back(&a);
  }
  for (const auto& sub : root.subcommands()) {
    const std::string invocation = root_name + "-" + sub.name();
    std::string page = types::with_context("render man page for " + invocation, [&] {
      return render_man_page(sub, invocation, globals, source, date);
    });
    auto path = outdir / (invocation + ".1");
    write_file(path, page);
    written.push_back(std::move(path));
  }
  return written;
}

int run_manpages(const toplevel::Manpages& values) {
  const Command tree = build_cli_command();
  const auto paths = write_man_pages(tree, values.outdir);
  std::string lines;
  for (const auto& p : paths) lines += "wrote " + p.string() + "\n";
  write_stdout(lines);
  return 0;
}

}  // namespace kestrune::cli
