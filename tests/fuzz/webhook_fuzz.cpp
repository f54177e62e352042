// The two public webhooks, through their routes: the scheduler's
// POST /v1/scheduler/webhooks/{route_id} and the alert ingest
// POST /v1/incidents/ingest/{source} with each alert normaliser, over fake
// token, firing and incident services.
//
// Input: byte 0 picks the webhook (bit 0), whether the token is the issued
// one (bit 1) and whether the body is declared JSON (bit 2); then the path
// segment (route id or source, still percent-encoded) up to a line feed;
// then the body. Every answer must be an HTTP status.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/app_state.h"
#include "api/error_mapping.h"
#include "api/routes.h"
#include "fuzz_api.h"
#include "fuzz_check.h"
#include "incidents/store.h"
#include "scheduler/services.h"
#include "scheduler/webhook_tokens.h"

using namespace kestrune;

namespace {

constexpr std::string_view kToken = "whk_issued";

class Verifier final : public scheduler::WebhookTokenVerifier {
 public:
  asio::awaitable<bool> verify(std::string token, std::string) override { co_return token == kToken; }
};

class Firer final : public scheduler::WebhookFirer {
 public:
  asio::awaitable<uint64_t> fire(std::string route_id, types::Json) override { co_return route_id.size() % 3; }
};

// Stores nothing: an alert comes back as a new incident, or as a duplicate
// when its title has an odd length.
class Incidents final : public incidents::IncidentStore {
 public:
  async::Task<incidents::UpsertResult> upsert_incident(incidents::NewIncident alert, types::Json raw) override {
    incidents::Incident i;
    i.source = alert.source;
    i.external_id = alert.external_id;
    i.title = alert.title;
    i.severity = alert.severity;
    i.project = alert.project;
    i.environment = alert.environment;
    i.occurred_at = alert.occurred_at;
    i.raw_payload = std::move(raw);
    i.created_at = alert.occurred_at;
    i.updated_at = alert.occurred_at;
    co_return incidents::UpsertResult{std::move(i), alert.title.size() % 2 == 1};
  }
  async::Task<incidents::Incident> get_incident(incidents::IncidentId) override { throw unused(); }
  async::Task<std::vector<incidents::Incident>> list_incidents(std::optional<incidents::IncidentStatus>) override {
    throw unused();
  }
  async::Task<incidents::Incident> transition_incident(incidents::IncidentId, incidents::IncidentStatus) override {
    throw unused();
  }
  async::Task<void> insert_rca(incidents::IncidentRca) override { throw unused(); }
  async::Task<void> insert_repair(incidents::IncidentRepair) override { throw unused(); }
  async::Task<incidents::IncidentHistory> incident_history(incidents::IncidentId) override { throw unused(); }
  async::Task<std::vector<incidents::ReconciledIncident>> recover_stuck_incidents() override { throw unused(); }

 private:
  static incidents::IncidentStoreError unused() { return incidents::IncidentStoreError::backend("not in this test"); }
};

const web::Router& router() {
  static const web::Router r = [] {
    api::AppState state(nullptr, nullptr, nullptr, nullptr, agent::AgentConfig("none", nullptr, nullptr));
    state.webhook_token_verifier = std::make_shared<Verifier>();
    state.webhook_firer = std::make_shared<Firer>();
    state.incidents = std::make_shared<Incidents>();
    web::Router r(&api::domain_error_to_api_error);
    api::register_public_webhook_routes(r, state);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t end = rest.find('\n');
  std::string_view segment = rest.substr(0, end);
  std::string_view body = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

  web::Request r;
  r.method = "POST";
  r.path = std::string(flags & 1 ? "/v1/incidents/ingest/" : "/v1/scheduler/webhooks/") + std::string(segment);
  r.headers.add("Host", "127.0.0.1:7600");
  r.headers.add("X-Kestrune-Token", flags & 2 ? std::string(kToken) : "whk_other");
  r.headers.add("Content-Type", flags & 4 ? "text/plain" : "application/json");
  r.body = std::string(body);
  web::Response response = fuzz_run(fuzz_answer(router(), std::move(r)));
  fuzz_check(response.status >= 100 && response.status <= 599, "answer without a valid status");
  return 0;
}
