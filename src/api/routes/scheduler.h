// Scheduler routes: the owner's administration under /v1/admin/scheduler
// (jobs, the job compiler, webhook tokens, firing a webhook route by hand)
// and the public, token-guarded POST /v1/scheduler/webhooks/{route_id}.
// Pieces the handlers share, exposed for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "scheduler/services.h"
#include "scheduler/webhook_tokens.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::api {

// The limit a listing asks its service for: 100 when absent, else clamped
// into 1..1000.
int64_t effective_scheduler_list_limit(std::optional<int64_t> limit);

// {"id","name","trigger_summary","enabled","last_fire_at","next_fire_at"};
// absent instants are null.
types::Json job_summary_json(const scheduler::JobSummary& job);
// {"token","route_id","created_at","last_used_at"}; last_used_at left out
// when never used.
types::Json webhook_token_json(const scheduler::WebhookTokenRecord& record);

// The one listed prefix that begins with the selector's bytes: NotFound
// (404) when none, Conflict "token selector is ambiguous" (409) when two.
std::string resolve_token_selector(const std::vector<scheduler::WebhookTokenRecord>& records,
                                   std::string_view selector);

// Awaits a webhook firing: 202 {"delivered":n}; 404 when no job was handed
// the event; 500 ("webhook push: ..." logged) when it failed.
async::Task<web::Response> fire_webhook(asio::awaitable<uint64_t> call);

}  // namespace kestrune::api
