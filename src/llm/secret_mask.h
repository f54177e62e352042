// Keeps a backend's credentials out of the error texts it produces.
//
// A provider may quote the key it was sent in its error body ("incorrect API
// key provided: ..."), and that body becomes the text of an LlmError that is
// logged by the router and returned by the admin probe and the turn. The
// wrapper masks, in every LlmError a call throws and every error item of its
// reply stream:
//   1. each of the backend's own credentials, wherever it appears, longest
//      first, by kMaskedSecret; a credential shorter than kMinMaskedSecret
//      bytes is left alone (masking it would mangle ordinary words);
//   2. then whatever types::redact_secrets recognises as a credential.
// Chunks pass through unchanged; the error keeps its kind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/backend.h"

namespace kestrune::llm {

inline constexpr std::string_view kMaskedSecret = "[redacted-token]";
inline constexpr std::size_t kMinMaskedSecret = 8;

// The masking of one text, as described above.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// `inner` behind the masking; its backend_name is the inner one's.
std::shared_ptr<LlmBackend> mask_backend_secrets(std::shared_ptr<LlmBackend> inner, std::vector<std::string> secrets);

}  // namespace kestrune::llm
