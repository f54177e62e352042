/*
 * Loads Settings for the CLI from an explicit file or, without one, from the environment, through
 * two wrappers around the same two loaders that differ only in how a failure is worded:
 * resolve_settings nests the reason under a "loading <path>" context, load_cli_settings gives one
 * flat message.
 */
#include "cli/settings_loading.h"

#include <cstdlib>
#include <exception>

#include "settings/loader.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

// The loader's reason as one text: the settings loaders carry it in their
// error's display text.
std::string reason_of(const std::exception& e) { return e.what(); }

}  // namespace

settings::Settings resolve_settings(const std::optional<std::string>& config_path) {
  if (config_path) {
    try {
      return settings::load_settings_file(*config_path);
    } catch (const std::exception& e) {
      auto cause = std::make_exception_ptr(types::Error("config: " + reason_of(e)));
      // The path is shown as lossy UTF-8, so a path that is not valid UTF-8 still yields readable
      // context.
      throw types::ContextError("loading " + types::lossy_utf8(*config_path), cause);
    }
  }
  try {
    return settings::load_settings();
  } catch (const std::exception& e) {
    throw types::Error("config(env): " + reason_of(e));
  }
}

settings::Settings load_cli_settings(const std::optional<std::string>& config_path) {
  if (config_path) {
    try {
      return settings::load_settings_file(*config_path);
    } catch (const std::exception& e) {
      throw types::Error("load config: " + reason_of(e));
    }
  }
  try {
    return settings::load_settings();
  } catch (const std::exception& e) {
    throw types::Error("load env config: " + reason_of(e));
  }
}

std::optional<std::string> read_nonempty_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable, an empty one and one whose value is not valid UTF-8 all give nullopt.
  if (v == nullptr || *v == '\0' || !types::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace kestrune::cli
