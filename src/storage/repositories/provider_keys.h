// Sealing and opening of the API keys kept on provider rows, with the
// at-rest key ring of the provider store (types/at_rest.h for the envelope).
//
// Qualify the calls (provider_keys::encrypt_at_rest): the envelope
// functions of types/at_rest.h share the names and would be found too.
//
// Nothing here ever puts a key, sealed or clear, into an error text or a
// log line. Safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/repositories/providers.h"
#include "types/at_rest.h"

namespace kestrune::storage::provider_keys {

inline constexpr std::string_view kLogTarget = "kestrune_storage::repositories::llm_provider";

// The text to store for `key`: absent for absent; the empty text, a text
// that already starts with "ksenc1:" and (without a ring) any text as it
// is; otherwise a fresh envelope under the ring's current key. Throws
// StorageError Encryption with the ring's message ("ciphertext encryption
// failed") when sealing fails.
std::optional<std::string> encrypt_at_rest(const types::KeyRing* ring, std::optional<std::string_view> key);

// The record with its key opened. A key in clear comes back as stored. A
// sealed key that cannot be opened comes back absent, after an ERROR event:
// without a ring, that the ring is not configured; otherwise, that opening
// failed, with the reason. Never fails.
LlmProviderRecord decrypt_at_rest(const types::KeyRing* ring, LlmProviderRecord record);

// True when `stored` is sealed and this ring cannot open it (no ring, or no
// key fits, or the envelope is damaged). Logs nothing.
bool cannot_open(const types::KeyRing* ring, std::string_view stored);

}  // namespace kestrune::storage::provider_keys
