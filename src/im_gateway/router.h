// The webhook route of one IM platform and the reply turn it starts.
//
// build_im_router gives a router with one route, POST on `path`, marked
// self-guarded: no owner authentication and no Host check apply, because the
// adapter's signature check is the guard. The handler answers the platform
// at once; an accepted message's agent turn and reply run afterwards in a
// detached task.
#pragma once

#include <memory>
#include <string>

#include "api/app_state.h"
#include "async/awaitable.h"
#include "im_gateway/dedup.h"
#include "im_gateway/history.h"
#include "im_gateway/provider.h"
#include "web/http_types.h"
#include "web/router.h"

namespace kestrune::im_gateway {

inline constexpr std::string_view kRouterLogTarget = "kestrune_im_gateway::router";

// One route's state, copied into every request and every reply task.
struct ImRouterState {
  api::AppState app;  // the agent configuration, backend and tool box of the turns
  std::shared_ptr<ImProvider> provider;
  std::shared_ptr<ImHistoryStore> history;  // one store shared by every route
  std::shared_ptr<EventDedup> dedup;        // this route's own filter
};

web::Router build_im_router(std::string path, const api::AppState& app, std::shared_ptr<ImProvider> provider,
                            std::shared_ptr<ImHistoryStore> history);

// 401 (empty) for a bad signature, 400 with the text for a malformed
// payload, 500 (logged) for a transport failure; 200 with {"challenge":...},
// {"status":"ignored"}, {"status":"duplicate"} or {"status":"accepted"}.
async::Task<web::Response> handle_im_webhook(ImRouterState state, web::Request request);

// Snapshot the history, run one agent turn under the session id
// "im:<provider>:<conversation_id>", append the turn's messages, send the
// reply; one log line ("im reply sent" or "im reply failed") tells how it
// went. Never throws (but for cancellation).
async::Task<void> run_im_reply_turn(ImRouterState state, InboundMessage message);

// The headers as the adapters see them: lower-case names; a value with a
// byte other than tab or 0x20-0x7E is emptied.
WebhookRequest webhook_request_of(const web::Request& request);

}  // namespace kestrune::im_gateway
