// Building the memory store: the embedder choice (OLLAMA_HOST, then the
// `memory.embedder` settings, else the hashing embedder), its one log line,
// and the SQLite store over the shared pool. Serve calls it once at start;
// the `memory` command calls it on its own pool, so that an import embeds
// with the same embedder as the server.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "memory/memory.h"
#include "settings/embedder_choice.h"
#include "settings/settings.h"
#include "storage/db.h"

namespace kestrune::memory {

// The embedder of a choice; no request is sent here.
std::shared_ptr<const Embedder> make_embedder(const settings::EmbeddingBackendChoice& choice);

// Chooses the embedder from `ollama_host_env` (the value of OLLAMA_HOST,
// nullopt when unset) and `embedder`, logs INFO "memory: selected embedding
// backend" (target kestrune_core::memory_bridge, field `choice`) and returns
// the store. Never fails.
std::shared_ptr<MemoryStore> build_memory_store(storage::StorePool pool, const settings::EmbedderSettings& embedder,
                                                std::optional<std::string_view> ollama_host_env);
// The same, reading OLLAMA_HOST from the process environment.
std::shared_ptr<MemoryStore> build_memory_store(storage::StorePool pool, const settings::EmbedderSettings& embedder);

}  // namespace kestrune::memory
