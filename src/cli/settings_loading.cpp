#include "cli/settings_loading.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "settings/loader.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

// The loader's reason as one text: the settings loaders carry it in their
// error's display text.
std::string reason_of(const std::exception& e) { return e.what(); }

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace

settings::Settings resolve_settings(const std::optional<std::string>& config_path) {
  if (config_path) {
    try {
      return settings::load_settings_file(*config_path);
    } catch (const std::exception& e) {
      auto cause = std::make_exception_ptr(types::Error("config: " + reason_of(e)));
      throw types::ContextError("loading " + *config_path, cause);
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
  if (v == nullptr || *v == '\0' || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace kestrune::cli
