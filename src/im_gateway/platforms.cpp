/*
 * Maps each ImPlatform to its provider name and its HTTP client's name, and logs the failure that
 * live_sink_or_stub reports before it falls back to a stub sink.
 */
#include "im_gateway/platforms.h"

#include <string>

#include "log/log.h"

namespace kestrune::im_gateway {

std::string_view provider_name(ImPlatform platform) {
  switch (platform) {
    case ImPlatform::WeCom:
      return kWeComProviderName;
    case ImPlatform::Feishu:
      return kFeishuProviderName;
    case ImPlatform::DingTalk:
      // DingTalk leaves the switch, so the return after it also answers for any value outside the
      // three enumerators.
      break;
  }
  return kDingTalkProviderName;
}

std::string_view http_client_name(ImPlatform platform) {
  switch (platform) {
    case ImPlatform::WeCom:
      return "HttpWeComClient";
    case ImPlatform::Feishu:
      return "HttpFeishuClient";
    case ImPlatform::DingTalk:
      break;
  }
  return "HttpDingTalkClient";
}

void log_client_build_failure(ImPlatform platform, std::string_view error) {
  log::error("kestrune_core",
             "serve: " + std::string(http_client_name(platform)) + " build failed — falling back to stub reply sink",
             {{"error", std::string(error)}});
}

}  // namespace kestrune::im_gateway
