/*
 * Finds, reads and writes cli.json. Loading never throws: a missing, oversized, non-UTF-8 or
 * refused file yields a default CliConfig, while parse_cli_config applies the format strictly.
 * Saving serialises with cli_config_text, writes a fresh temporary file in the same directory, and
 * renames it over the target. Each failure while saving is rethrown as a types::ContextError
 * carrying the errno.
 */
#include "term/cli_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "types/error.h"
#include "types/ids.h"
#include "types/input_file.h"
#include "types/json.h"
#include "types/private_dirs.h"
#include "types/utf8.h"

namespace kestrune::term {

namespace {

constexpr std::string_view kFileName = "cli.json";

// Wraps an errno value as a std::system_error cause under a context message, the form in which
// save_cli_config throws.
types::Error system_error(std::string context, int code) {
  auto cause = std::make_exception_ptr(std::system_error(code, std::generic_category()));
  return types::ContextError(std::move(context), cause);
}

// Reads the object; throws on anything the format refuses.
CliConfig parse_cli_config(std::string_view text) {
  CliConfig config;
  bool have_prompt = false, have_language = false;
  types::JsonCursor c(text);
  // read_members passes each key to this callback. The seen flags turn a second "prompt" or
  // "language" into a data error, and unknown keys are skipped whatever their value.
  c.read_members("struct CliConfig", [&](const std::string& key) {
    auto read_text = [&](bool& seen, std::string& into) {
      if (seen) c.fail_data(fmt::format("duplicate field `{}`", key));
      seen = true;
      // A non-string value is read whole only so the error can name its type.
      if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
      into = c.read_string();
    };
    if (key == "prompt") {
      read_text(have_prompt, config.prompt);
    } else if (key == "language") {
      read_text(have_language, config.language);
    } else {
      c.skip_value();
    }
  });
  // Rejects any text after the closing brace.
  c.finish();
  return config;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may store fewer bytes than asked, so the loop resumes from where it stopped and
    // retries a call interrupted by EINTR.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A new file beside `path`: ".cli.json.tmp" and six random characters.
std::pair<int, std::filesystem::path> create_temp_beside(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    std::string name = ".";
    name += path.filename().string();
    name += ".tmp";
    name += types::new_uuid_v4().substr(0, 6);
    std::filesystem::path temp = path;
    temp.replace_filename(name);
    // O_EXCL makes the open fail rather than reuse an existing file. Each EEXIST retries with new
    // random characters, up to 17 opens in all before the error is thrown.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, temp};
    if (errno != EEXIST || attempt >= 16) throw std::system_error(errno, std::generic_category());
  }
}

}  // namespace

std::filesystem::path cli_config_path(const types::EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME");
      xdg && types::is_valid_utf8(*xdg) && !types::trim_unicode_white_space(*xdg).empty()) {
    return std::filesystem::path(*xdg) / "kestrune" / kFileName;
  }
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".kestrune" / kFileName;
  return std::filesystem::path(kFileName);
}

CliConfig load_cli_config(const std::filesystem::path& path) {
  std::string text;
  try {
    // A file past the bound is as unreadable as a missing one.
    text = types::read_input_file(path, types::kMaxInputFileBytes);
  } catch (const types::Error&) {
    return {};
  }
  // This check runs before parsing, so bytes that are not UTF-8 also read as defaults.
  if (!types::is_valid_utf8(text)) return {};
  try {
    return parse_cli_config(text);
  } catch (const types::JsonError&) {
    return {};
  }
}

std::optional<std::string_view> language_instruction(std::string_view language) {
  if (language == "zh") return "\u8bf7\u59cb\u7ec8\u7528\u7b80\u4f53\u4e2d\u6587\u56de\u590d\u3002";
  if (language == "en") return "Always respond in English.";
  return std::nullopt;
}

std::string cli_config_text(const CliConfig& config) {
  std::string out = "{\n  \"prompt\": ";
  types::write_json_string(out, config.prompt);
  out += ",\n  \"language\": ";
  types::write_json_string(out, config.language);
  out += "\n}";
  return out;
}

void save_cli_config(const CliConfig& config, const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // The directory also holds the store and the configuration: owner-only
    // when it is made here.
    types::create_private_directories(parent, ec);
    if (ec) throw system_error(fmt::format("create config dir {}", parent.string()), ec.value());
  }
  std::string text = cli_config_text(config);
  std::string write_context = fmt::format("write {}", path.string());
  std::filesystem::path temp;
  try {
    auto [fd, created] = create_temp_beside(path);
    temp = created;
    try {
      write_all(fd, text);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
    // The temporary file sits in the same directory, so the rename replaces `path` in one step.
    // std::filesystem::filesystem_error derives from std::system_error, so a rename failure is
    // caught below as well.
    std::filesystem::rename(temp, path);
  } catch (const std::system_error& e) {
    // temp stays empty when create_temp_beside itself failed, so nothing is removed in that case.
    if (!temp.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
    throw system_error(write_context, e.code().value());
  }
}

}  // namespace kestrune::term
