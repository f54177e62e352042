/*
 * Decides the embedding backend from OLLAMA_HOST and the memory settings, taking the first source
 * that yields a usable host, and renders the choice for logging.
 */
#include "settings/embedder_choice.h"

#include <cstdlib>

#include "types/utf8.h"

namespace kestrune::settings {

namespace {

// The trimmed text when it is valid UTF-8 and not blank.
std::optional<std::string> usable_host(std::string_view raw) {
  // Invalid UTF-8 and text that is blank after trimming both count as unset, so the caller moves
  // on to the next source.
  if (!types::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = types::trim_unicode_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string EmbeddingBackendChoice::describe() const {
  if (kind == Kind::InMemory) return "InMemory";
  std::string out = "Ollama(\"";
  for (char c : host) {
    // Example: a host a"b is shown as Ollama("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

EmbeddingBackendChoice choose_embedding_backend(const MemorySettings& memory,
                                                std::optional<std::string_view> ollama_host_env) {
  using Kind = EmbeddingBackendChoice::Kind;
  if (ollama_host_env) {
    // A set but blank OLLAMA_HOST does not force InMemory; it falls through to the configuration.
    if (auto host = usable_host(*ollama_host_env)) return {Kind::Ollama, std::move(*host)};
  }
  if (memory.embedder.kind == EmbedderSettings::Kind::Ollama) {
    if (auto host = usable_host(memory.embedder.host)) return {Kind::Ollama, std::move(*host)};
  }
  return {Kind::InMemory, {}};
}

EmbeddingBackendChoice choose_embedding_backend(const MemorySettings& memory) {
  // getenv needs a null-terminated name, which a string_view does not guarantee, hence the copy.
  const char* value = std::getenv(std::string(kOllamaHostVariable).c_str());
  std::optional<std::string_view> env;
  if (value != nullptr) env = value;
  return choose_embedding_backend(memory, env);
}

}  // namespace kestrune::settings
