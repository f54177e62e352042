/*
 * Builds the memory store: the embedder is chosen from OLLAMA_HOST and the embedder settings, the
 * choice is logged once, and a SqliteMemoryStore is returned over the given pool.
 */
#include "memory/build.h"

#include <cstdlib>
#include <string>

#include "log/log.h"
#include "memory/embedders.h"
#include "memory/sqlite_store.h"

namespace kestrune::memory {

std::shared_ptr<const Embedder> make_embedder(const settings::EmbeddingBackendChoice& choice) {
  if (choice.kind == settings::EmbeddingBackendChoice::Kind::Ollama) {
    return std::make_shared<const OllamaEmbedder>(choice.host);
  }
  // Every choice other than Ollama gets the hashing embedder at kEmbeddingDimension.
  return std::make_shared<const InMemoryEmbedder>(kEmbeddingDimension);
}

std::shared_ptr<MemoryStore> build_memory_store(storage::StorePool pool, const settings::EmbedderSettings& embedder,
                                                std::optional<std::string_view> ollama_host_env) {
  settings::MemorySettings memory;
  // Only the embedder part of the settings is filled in; the rest keeps its defaults.
  memory.embedder = embedder;
  auto choice = settings::choose_embedding_backend(memory, ollama_host_env);
  log::info("kestrune_core::memory_bridge", "memory: selected embedding backend", {{"choice", choice.describe()}});
  return std::make_shared<SqliteMemoryStore>(std::move(pool), make_embedder(choice));
}

std::shared_ptr<MemoryStore> build_memory_store(storage::StorePool pool, const settings::EmbedderSettings& embedder) {
  const char* value = std::getenv(std::string(settings::kOllamaHostVariable).c_str());
  std::optional<std::string_view> env;
  // An unset variable stays nullopt, while one set to empty is passed on as an empty value.
  if (value != nullptr) env = value;
  return build_memory_store(std::move(pool), embedder, env);
}

}  // namespace kestrune::memory
