// Serve steps 21-22: IM gateways.
//
// im_history_step chooses the one history store (in-process or SQLite, per
// im.use_in_process_history) with its INFO line. im_routes_step builds, per
// platform whose webhook secret is set (Feishu, DingTalk, WeCom, in this
// order), the provider with a live reply sink or the stub and its webhook
// router over a copy of *ctx.state, appended to ctx.im_routers.
//
// The platforms' API base variables (KESTRUNE_IM_<PLATFORM>__API_BASE) are
// test seams: honoured only for an http(s) URL whose host is a loopback
// address, otherwise ignored with one WARN.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/exposure.h"
#include "core/serve_steps.h"
#include "im_dingtalk/client.h"
#include "im_dingtalk/provider.h"
#include "im_feishu/client.h"
#include "im_feishu/provider.h"
#include "im_gateway/history.h"
#include "im_gateway/platforms.h"
#include "im_gateway/router.h"
#include "im_wecom/client.h"
#include "im_wecom/provider.h"
#include "log/log.h"
#include "storage/repositories/im_identities.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kImLogTarget = "kestrune_core";

// A variable's value when set and not empty (values are not trimmed).
std::optional<std::string> non_empty(ServeContext& ctx, std::string_view variable) {
  // Treats a variable set to the empty string like an unset one, so "KESTRUNE_IM_FEISHU__APP_ID="
  // counts as missing; surrounding spaces are kept and count as a value.
  auto value = ctx.env(variable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The host of an http(s) URL, brackets taken off; none for anything else
// (another scheme, user information, no host).
std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first '/', '?' or '#'; with none of them, npos makes substr keep the
  // whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any '@' refuses the URL, so user information cannot put a loopback-looking name in front of a
  // real host.
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  // A bracketed IPv6 host loses its brackets and port, e.g. "[::1]:8080" gives "::1"; an opening
  // bracket with no closing one gives no host.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// The API base of a platform: the built-in one, or the variable's loopback URL.
std::string api_base(ServeContext& ctx, std::string_view variable, std::string_view built_in) {
  auto value = non_empty(ctx, variable);
  if (!value) return std::string(built_in);
  auto host = url_host(*value);
  // Both a URL with no usable host and a non-loopback host end here, and the built-in base is used
  // instead of failing start-up.
  if (!host || !is_loopback_host(*host)) {
    log::warn(kImLogTarget, "serve: " + std::string(variable) +
                                " ignored — only an http(s) URL of a loopback host may replace the API base (a test "
                                "seam)");
    return std::string(built_in);
  }
  std::string base = *value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void wire_feishu(ServeContext& ctx, const std::shared_ptr<im_gateway::ImHistoryStore>& history) {
  auto token = non_empty(ctx, "KESTRUNE_IM_FEISHU__VERIFICATION_TOKEN");
  // The verification token alone decides whether Feishu gets a webhook route; the app id and
  // secret only decide between a live reply sink and a stub.
  if (!token) return;
  auto app_id = non_empty(ctx, "KESTRUNE_IM_FEISHU__APP_ID");
  auto app_secret = non_empty(ctx, "KESTRUNE_IM_FEISHU__APP_SECRET");
  std::shared_ptr<im_feishu::FeishuApiSink> sink;
  if (app_id && app_secret) {
    std::string base = api_base(ctx, "KESTRUNE_IM_FEISHU__API_BASE", im_feishu::kFeishuApiBase);
    // The live-sink lambda captures base, app_id and app_secret by reference; the stub lambda
    // yields a null sink.
    sink = im_gateway::live_sink_or_stub(
        im_gateway::ImPlatform::Feishu,
        [&] {
          std::shared_ptr<im_feishu::FeishuApi> client = im_feishu::create_http_feishu_client(base);
          return std::make_shared<im_feishu::FeishuApiSink>(client, *app_id, *app_secret);
        },
        [] { return std::shared_ptr<im_feishu::FeishuApiSink>(); });
  } else {
    log::warn(kImLogTarget, "serve: KESTRUNE_IM_FEISHU__APP_ID / __APP_SECRET unset — Feishu replies will be stubbed");
  }
  auto provider = std::make_shared<im_feishu::FeishuProvider>(std::move(*token), std::move(sink));
  // Dereferences ctx.state without a check, so the assembled state must exist before
  // im_routes_step runs.
  ctx.im_routers.push_back(im_gateway::build_im_router("/v1/im/feishu/webhook", *ctx.state, provider, history));
}

void wire_dingtalk(ServeContext& ctx, const std::shared_ptr<im_gateway::ImHistoryStore>& history) {
  auto app_secret = non_empty(ctx, "KESTRUNE_IM_DINGTALK__APP_SECRET");
  if (!app_secret) return;
  auto app_key = non_empty(ctx, "KESTRUNE_IM_DINGTALK__APP_KEY");
  // Without its own API secret, the DingTalk live sink reuses the webhook app secret, so only the
  // app key and robot code are needed for live replies.
  std::string api_secret = non_empty(ctx, "KESTRUNE_IM_DINGTALK__API_SECRET").value_or(*app_secret);
  auto robot_code = non_empty(ctx, "KESTRUNE_IM_DINGTALK__ROBOT_CODE");
  std::shared_ptr<im_dingtalk::DingTalkApiSink> sink;
  if (app_key && robot_code) {
    std::string base = api_base(ctx, "KESTRUNE_IM_DINGTALK__API_BASE", im_dingtalk::kDingTalkApiBase);
    sink = im_gateway::live_sink_or_stub(
        im_gateway::ImPlatform::DingTalk,
        [&] {
          std::shared_ptr<im_dingtalk::DingTalkApi> client = im_dingtalk::create_http_dingtalk_client(base);
          return std::make_shared<im_dingtalk::DingTalkApiSink>(client, *app_key, api_secret, *robot_code);
        },
        [] { return std::shared_ptr<im_dingtalk::DingTalkApiSink>(); });
  } else {
    log::warn(kImLogTarget,
              "serve: KESTRUNE_IM_DINGTALK__APP_KEY / __API_SECRET / __ROBOT_CODE incomplete — DingTalk replies will "
              "be stubbed");
  }
  auto provider = std::make_shared<im_dingtalk::DingTalkProvider>(std::move(*app_secret), std::move(sink));
  ctx.im_routers.push_back(im_gateway::build_im_router("/v1/im/dingtalk/webhook", *ctx.state, provider, history));
}

void wire_wecom(ServeContext& ctx, const std::shared_ptr<im_gateway::ImHistoryStore>& history) {
  auto token = non_empty(ctx, "KESTRUNE_IM_WECOM__TOKEN");
  if (!token) return;
  auto corp_id = non_empty(ctx, "KESTRUNE_IM_WECOM__CORP_ID");
  auto secret = non_empty(ctx, "KESTRUNE_IM_WECOM__SECRET");
  std::optional<int64_t> agent_id;
  // This value skips the empty check of non_empty and goes straight to parse_signed_decimal; an
  // unset variable leaves agent_id empty, and then the sender is stubbed.
  if (auto text = ctx.env("KESTRUNE_IM_WECOM__AGENT_ID")) agent_id = im_gateway::parse_signed_decimal(*text);
  // The AES key only produces this warning; nothing else here reads it.
  if (non_empty(ctx, "KESTRUNE_IM_WECOM__AES_KEY")) {
    log::warn(kImLogTarget,
              "serve: KESTRUNE_IM_WECOM__AES_KEY is set but encrypted payloads are not supported in v1.1.3 — disable "
              "EncodingAESKey in the WeCom admin console for now");
  }
  std::shared_ptr<im_wecom::WeComSender> sender;
  if (corp_id && secret && agent_id) {
    std::string base = api_base(ctx, "KESTRUNE_IM_WECOM__API_BASE", im_wecom::kWeComApiBase);
    sender = im_gateway::live_sink_or_stub(
        im_gateway::ImPlatform::WeCom,
        [&] {
          std::shared_ptr<im_wecom::WeComApi> client = im_wecom::create_http_wecom_client(base);
          return std::make_shared<im_wecom::WeComSender>(client, *corp_id, *secret, *agent_id);
        },
        [] { return std::shared_ptr<im_wecom::WeComSender>(); });
  } else {
    log::warn(kImLogTarget,
              "serve: KESTRUNE_IM_WECOM__CORP_ID / __SECRET / __AGENT_ID incomplete — WeCom replies will be stubbed");
  }
  auto provider = std::make_shared<im_wecom::WeComProvider>(std::move(*token), std::move(sender));
  ctx.im_routers.push_back(im_gateway::build_im_router("/v1/im/wecom/webhook", *ctx.state, provider, history));
}

}  // namespace

async::Task<void> im_history_step(ServeContext& ctx) {
  const auto& im = ctx.settings.im;
  // A configured cap of 0 becomes 1, so each conversation keeps at least one message.
  const uint64_t cap = std::max<uint64_t>(im.max_messages_per_conversation, 1);
  if (im.use_in_process_history) {
    log::info(kImLogTarget,
              "serve: IM history using in-process ConversationHistory (KESTRUNE_IM__USE_IN_PROCESS_HISTORY=true)");
    ctx.im_history = std::make_shared<im_gateway::ConversationHistory>(cap);
  } else {
    // The log shows the configured value, not the adjusted cap, so a configured 0 is logged as 0
    // while the store gets 1.
    log::info(kImLogTarget, "serve: IM history using SqliteImHistoryStore", {{"cap", im.max_messages_per_conversation}});
    // The SQLite store takes a signed limit; caps above 9223372036854775807 are clamped to that
    // value instead of wrapping negative.
    const auto limit = static_cast<int64_t>(std::min<uint64_t>(cap, std::numeric_limits<int64_t>::max()));
    ctx.im_history = std::make_shared<im_gateway::SqliteImHistoryStore>(
        ctx.default_model, std::make_shared<storage::SqliteImIdentityRepository>(*ctx.pool), ctx.sessions,
        ctx.messages, limit);
  }
  co_return;
}

async::Task<void> im_routes_step(ServeContext& ctx) {
  // The call order fixes the order of ctx.im_routers, which is the order they are later merged:
  // Feishu, DingTalk, WeCom. im_history_step must run first, or each router gets a null history
  // store.
  wire_feishu(ctx, ctx.im_history);
  wire_dingtalk(ctx, ctx.im_history);
  wire_wecom(ctx, ctx.im_history);
  co_return;
}

}  // namespace kestrune::core
