/*
 * Keeps one process-wide logging state behind a reader-writer lock: the filter directives, the
 * spdlog logger that init installs once, and an optional capture callback. The inline level
 * helpers first ask enabled, which takes the longest matching target prefix (or the default) under
 * a shared lock. Only then do they call write, which formats "LEVEL target: message k=v" and hands
 * it to the capture callback when one is set, or else to the logger. set_filter swaps in a whole
 * new directive list. Until init or set_capture has run, enabled returns false, so nothing is
 * formatted.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kestrune::log {

namespace {

// One filter rule: events whose target matches `prefix` pass at `level` or above.
struct Directive {
  std::string prefix;  // empty: the default
  Level level;
};

struct State {
  std::shared_mutex mu;
  // Element 0 is the default directive, with an empty prefix. parse_filter also puts it first and
  // only appends after it, and enabled relies on this.
  std::vector<Directive> directives{{"", Level::Info}};
  std::shared_ptr<spdlog::logger> logger;
  CaptureFn capture = nullptr;
  void* capture_ctx = nullptr;
};

// The function-local static is initialised once on first use, and the language makes that
// initialisation thread-safe.
State& state() {
  static State* s = new State();  // never destroyed: logging works during exit
  return *s;
}

// Ensures the logger is installed at most once. It is separate from the state lock, so the check
// needs no lock.
std::atomic<bool> g_installed{false};

// Matching ignores case, so "WARN" and "Warning" both give Warn. "critical" maps to Off. An
// unknown word gives nullopt, which parse_filter uses to tell a level from a bare target.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error" || l == "err") return Level::Error;
  if (l == "off" || l == "critical") return Level::Off;
  return std::nullopt;
}

// Reads comma-separated directives, each a level or target=level. Invalid
// directives are reported on standard error and skipped; without a level
// directive only errors pass.
std::vector<Directive> parse_filter(std::string_view filter) {
  // A later bare level overwrites slot 0, so the last one wins: "debug,warn" leaves Warn as the
  // default.
  std::vector<Directive> out{{"", Level::Error}};
  auto reject = [](std::string_view directive, const char* reason) {
    std::string line = fmt::format("ignoring `{}`: {}\n", directive, reason);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  };
  size_t start = 0;
  // The `<=` also reads the part after the last comma. "a,b" yields "a" (end 1), then "b" (end 3),
  // then stops at start 4. An empty filter yields one empty part and keeps the Error default.
  while (start <= filter.size()) {
    size_t end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    std::string_view part = filter.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      auto eq = part.find('=');
      auto target = eq == std::string_view::npos ? part : part.substr(0, eq);
      // A target must be non-empty and free of whitespace, '=', brackets, braces and quotes. Outer
      // spaces are already trimmed, so "a b" is rejected.
      bool target_ok = !target.empty() && target.find_first_of(" \t=[]{}\"") == std::string_view::npos;
      if (eq == std::string_view::npos) {
        // A word that parses as a level is taken as the default level before it is tried as a
        // target. A target literally named "info" cannot be given bare.
        if (auto lvl = parse_level(part)) {
          out[0].level = *lvl;
        } else if (target_ok) {
          out.push_back({std::string(part), Level::Trace});  // a bare target: everything
        } else {
          reject(part, "invalid target");
        }
      } else if (!target_ok) {
        reject(part, "invalid target");
      } else if (auto lvl = parse_level(part.substr(eq + 1))) {
        out.push_back({std::string(target), *lvl});
      } else {
        reject(part, "invalid level");
      }
    }
    start = end + 1;
  }
  return out;
}

// Info and Warn are padded to five characters so the levels line up. Off gives an empty name.
const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    default: return "";
  }
}

// Off, and any value outside the named levels, maps to spdlog's off.
spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

// Matches whole path segments only. Prefix "kestrune_api" matches "kestrune_api" and
// "kestrune_api::turn" but not "kestrune_apix".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

void set_filter(std::string_view filter) {
  // Parsing happens before the lock is taken, so rejection messages reach stderr without the lock
  // held. Readers see either the old list or the new one.
  auto d = parse_filter(filter);
  std::unique_lock lock(state().mu);
  state().directives = std::move(d);
}

bool init(std::string_view filter) {
  bool expected = false;
  // Only the first caller, even among concurrent threads, gets past here. The filter is set before
  // the logger exists.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  set_filter(filter);
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is used only when stderr is a terminal and NO_COLOR is unset or empty.
  bool color = isatty(STDERR_FILENO) && !(no_color && *no_color);
  sink->set_color_mode(color ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("kestrune", sink);
  // The pattern is a UTC timestamp with a fractional second, then the preformatted line between
  // spdlog's colour markers.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%v%$", spdlog::pattern_time_type::utc);
  // The logger itself lets everything through; all filtering happens in enabled.
  logger->set_level(spdlog::level::trace);
  std::unique_lock lock(state().mu);
  state().logger = std::move(logger);
  return true;
}

bool enabled(std::string_view target, Level level) {
  std::shared_lock lock(state().mu);
  // With neither a logger nor a capture, every event is dropped before any formatting.
  if (!state().logger && !state().capture) return false;
  const Directive* best = &state().directives[0];
  for (const auto& d : state().directives) {
    // The longest matching prefix wins, and on equal length the later directive wins because of
    // `>=`. With "info,kestrune=warn,kestrune_api=debug", target "kestrune_api::turn" gets Debug,
    // because "kestrune" is followed by "_a", not "::".
    if (!d.prefix.empty() && target_matches(target, d.prefix) && d.prefix.size() >= best->prefix.size()) {
      best = &d;
    }
  }
  // Off never passes, even under a Trace directive. A directive at Off therefore blocks everything
  // it matches.
  return level >= best->level && level != Level::Off;
}

void write(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields) {
  // write does not consult enabled; the inline helpers do that before calling it.
  std::string line = fmt::format("{} {}: {}", level_name(level), target, message);
  for (const auto& f : fields) {
    // A value that is empty or holds whitespace, quotes or '=' is written with fmt's escaped form,
    // so "a b" becomes k="a b". Other values are written bare.
    bool quote = f.value.empty() || f.value.find_first_of(" \t\n\"=") != std::string::npos;
    if (quote) {
      line += fmt::format(" {}={:?}", f.name, f.value);
    } else {
      line += fmt::format(" {}={}", f.name, f.value);
    }
  }
  // Formatting is done before the lock is taken. A capture takes precedence, so while one is set
  // nothing reaches the logger.
  std::shared_lock lock(state().mu);
  if (state().capture) {
    // The callback runs under the shared lock, so set_capture waits for callbacks already in
    // progress. A callback that calls set_capture or set_filter would block on the lock it runs
    // under.
    state().capture(state().capture_ctx, line);
    return;
  }
  if (state().logger) state().logger->log(to_spd(level), line);
}

// Passing a null fn stops capturing, and later writes fall back to the logger if one is installed.
void set_capture(CaptureFn fn, void* ctx) {
  std::unique_lock lock(state().mu);
  state().capture = fn;
  state().capture_ctx = ctx;
}

}  // namespace kestrune::log
