/*
 * Holds the pure helpers of the setup wizard and the model picker: a strict reader of the provider
 * listing built on types::JsonCursor, yes/no and endpoint-choice parsing, and text builders for
 * the provider menu, masked keys and the model listing. read_provider_infos calls
 * read_provider_info for each array element, which uses read_string_list for the list members.
 * collect_usable_models and render_model_list both consume the resulting ProviderInfo values.
 */
#include "term/picker_support.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "llm/minimax_endpoints.h"
#include "term/style.h"
#include "types/json.h"
#include "types/utf8.h"

namespace kestrune::term {

namespace {

constexpr std::string_view kBullet = "\u2022";

std::vector<std::string> read_string_list(types::JsonCursor& c, std::string_view expected) {
  std::vector<std::string> out;
  c.read_elements(expected, [&] {
    // A non-string is read as a whole value only so the failure message can name what was found.
    if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
    out.push_back(c.read_string());
  });
  return out;
}

ProviderInfo read_provider_info(types::JsonCursor& c) {
  ProviderInfo info;
  // One flag per known member: `once` turns a second occurrence of a key into a data failure, and
  // have_name doubles as the required-field check after the loop.
  bool have_name = false, have_key = false, have_models = false, have_verified = false;
  auto once = [&](bool& seen, std::string_view key) {
    if (seen) c.fail_data(fmt::format("duplicate field `{}`", key));
    seen = true;
  };
  c.read_members("struct ProviderInfo", [&](const std::string& key) {
    if (key == "name") {
      once(have_name, key);
      if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
      info.name = c.read_string();
    } else if (key == "has_api_key") {
      once(have_key, key);
      types::Json v = c.read_value();
      if (!v.is_boolean()) c.fail_data(types::invalid_type_message(v, "a boolean"));
      info.has_api_key = v.get<bool>();
    } else if (key == "models") {
      once(have_models, key);
      info.models = read_string_list(c, "a sequence");
    } else if (key == "verified_models") {
      once(have_verified, key);
      // In JSON only null begins with 'n', so a null is skipped and leaves verified_models empty,
      // the same as an absent member.
      if (c.peek() == 'n') {
        c.skip_value();
        info.verified_models.reset();
      } else {
        info.verified_models = read_string_list(c, "a sequence");
      }
    } else {
      // Unknown members are skipped whole, so added server fields do not break the reader.
      c.skip_value();
    }
  });
  if (!have_name) c.fail_data("missing field `name`");
  return info;
}

}  // namespace

std::vector<ProviderInfo> read_provider_infos(std::string_view body) {
  types::JsonCursor c(body);
  std::vector<ProviderInfo> out;
  c.read_elements("a sequence", [&] { out.push_back(read_provider_info(c)); });
  c.finish();
  return out;
}

bool parse_yes_no(std::string_view answer, bool default_answer) {
  std::string word(types::trim_unicode_white_space(answer));
  std::transform(word.begin(), word.end(), word.begin(),
                 [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; });
  if (word == "y" || word == "yes") return true;
  if (word == "n" || word == "no") return false;
  return default_answer;
}

std::string render_provider_menu(std::span<const ProviderMenuRow> rows) {
  std::string out;
  size_t n = 0;
  for (const auto& row : rows) {
    ++n;
    std::string name = row.name;
    // Padding counts Unicode scalar values, not bytes, so names with multi-byte characters still
    // line up; a name of 22 or more characters gets no padding.
    size_t width = char_count(name);
    if (width < 22) name.append(22 - width, ' ');
    std::string models = row.models.empty() ? "(no models)" : fmt::format("{}", fmt::join(row.models, ", "));
    // A stored key takes precedence over an environment variable when both flags are set; with
    // neither, there is no marker.
    std::string_view marker = row.key_stored ? " [key stored]" : row.key_env ? " [key via env]" : "";
    out += fmt::format("  {}) {} {}{}\n", n, name, models, marker);
  }
  return out;
}

std::string mask_secret(std::string_view key) {
  size_t n = char_count(key);
  if (n == 0) return "(empty)";
  // Keys of 5 or more characters keep their last 4 visible. For example, 8 characters give 4
  // bullets, the last 4 characters and " (8 chars)"; 3 characters give 3 bullets and " (3 chars)".
  size_t hidden = n >= 5 ? n - 4 : n;
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < hidden; ++k) {
    out += kBullet;
    // Stepping by whole UTF-8 sequences makes one bullet stand for one character; a length of 0
    // advances one byte, matching char_count.
    size_t len = types::utf8_sequence_length(key, i);
    i += len == 0 ? 1 : len;
  }
  out += key.substr(i);
  out += fmt::format(" ({} chars)", n);
  return out;
}

std::optional<std::string_view> minimax_endpoint_for_choice(std::string_view answer) {
  std::string_view choice = types::trim_unicode_white_space(answer);
  if (choice == "1") return llm::kMinimaxDefaultEndpoint;
  if (choice == "2") return llm::kMinimaxChinaEndpoint;
  return std::nullopt;
}

std::vector<std::string> collect_usable_models(std::span<const ProviderInfo> providers) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : providers) {
    if (!p.has_api_key) continue;
    // An empty verified list is treated like an absent one and falls back to the full model list.
    const auto& names = p.verified_models && !p.verified_models->empty() ? *p.verified_models : p.models;
    for (const auto& name : names) {
      // insert reports whether the name was new, so a model offered by two providers appears once,
      // in the first provider's position.
      if (seen.insert(name).second) out.push_back(name);
    }
  }
  return out;
}

std::string render_model_list(std::span<const ProviderInfo> providers, std::string_view current_model) {
  if (providers.empty()) {
    return "no providers configured \u2014 run `kestrune serve` once to seed defaults, then `kestrune init` (or the "
           "admin UI) to add a key.\n  switch with: /model <name>";
  }
  std::string out = "configured models \u2014 switch with: /model <name>\n";
  for (const auto& p : providers) {
    out += fmt::format("\n  {} {}\n", p.name,
                       p.has_api_key ? "[usable]" : "[no key \u2014 add one in admin UI / `kestrune init`]");
    if (p.models.empty()) {
      out += "    (no models listed)\n";
      continue;
    }
    for (const auto& model : p.models) {
      std::string tags = p.has_api_key ? "usable" : "no key";
      // A null verified list tags nothing; otherwise each model is searched linearly in it.
      if (p.verified_models &&
          std::find(p.verified_models->begin(), p.verified_models->end(), model) != p.verified_models->end()) {
        tags += ", \u2713verified";
      }
      // The current model gets the arrow and every other row a blank, so model names stay aligned.
      out += fmt::format("    {} {}  ({})\n", model == current_model ? "\u2192" : " ", model, tags);
    }
  }
  out += "\nswitch with: /model <name>";
  return out;
}

}  // namespace kestrune::term
