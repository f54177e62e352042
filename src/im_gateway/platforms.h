// The three IM platforms: the identity each provider reports, and the
// start-up fallback to a stub reply sink when a platform's API client cannot
// be built (webhooks are then still accepted and answered; replies are only
// logged).
#pragma once

#include <exception>
#include <memory>
#include <string_view>

namespace kestrune::im_gateway {

enum class ImPlatform { WeCom, Feishu, DingTalk };

// "wecom", "feishu", "dingtalk": what ImProvider::provider_name answers.
inline constexpr std::string_view kWeComProviderName = "wecom";
inline constexpr std::string_view kFeishuProviderName = "feishu";
inline constexpr std::string_view kDingTalkProviderName = "dingtalk";

std::string_view provider_name(ImPlatform platform);
// "HttpWeComClient", "HttpFeishuClient", "HttpDingTalkClient".
std::string_view http_client_name(ImPlatform platform);

// Logs at ERROR (target kestrune_core) "serve: <client> build failed —
// falling back to stub reply sink" with the field `error`.
void log_client_build_failure(ImPlatform platform, std::string_view error);

// `build_live()`, or, when it throws, the failure logged as above and
// `make_stub()`. Both return a std::shared_ptr to the platform's sink type.
template <typename BuildLive, typename MakeStub>
auto live_sink_or_stub(ImPlatform platform, BuildLive&& build_live, MakeStub&& make_stub)
    -> decltype(make_stub()) {
  try {
    return build_live();
  } catch (const std::exception& e) {
    log_client_build_failure(platform, e.what());
  }
  return make_stub();
}

}  // namespace kestrune::im_gateway
