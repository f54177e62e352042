// MiniMax's two regional API bases. A key authenticates only against the
// host of the region that issued it.
#pragma once

#include <string_view>

namespace kestrune::llm {

// The international API base, for rows that name no endpoint.
inline constexpr std::string_view kMinimaxDefaultEndpoint = "https://api.minimax.io";
// The API base for keys issued in the China region.
inline constexpr std::string_view kMinimaxChinaEndpoint = "https://api.minimaxi.com";

}  // namespace kestrune::llm
