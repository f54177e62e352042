// The logging facade: structured events with a target per module
// ("kestrune_api::turn") and named fields, written to standard error.
//
// A filter is a default level and target prefixes with their own levels,
// comma-separated ("info,kestrune_storage=debug"); the program takes it from
// SPDLOG_LEVEL.
// Colours are used only on a terminal and never when NO_COLOR is set.
//
// This header is light on purpose: spdlog stays inside log.cpp.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Field {
  std::string_view name;
  std::string value;
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// Installs the process-wide logger once, with `filter` (the caller decides
// whether it comes from SPDLOG_LEVEL; invalid directives are reported once,
// here); later calls return false and change nothing.
bool init(std::string_view filter = "info");

// Replaces the filter (tests, and commands that know better).
void set_filter(std::string_view filter);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Trace)) write(target, Level::Trace, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Info)) write(target, Level::Info, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Error)) write(target, Level::Error, msg, f);
}

// For tests: capture formatted lines ("LEVEL target: message k=v") instead of
// writing them; pass nullptr to stop capturing.
using CaptureFn = void (*)(void* ctx, std::string_view line);
void set_capture(CaptureFn fn, void* ctx);

}  // namespace kestrune::log
