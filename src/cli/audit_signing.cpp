/*
 * Chooses the key that signs audit rows written by local commands, and adapts a local SQLite audit
 * sink to the scheduler's append interface. The key from resolve_audit_signing_key goes into
 * local_audit_sink, and CliAuditAppender wraps the sink that results.
 */
#include "cli/audit_signing.h"

#include <fmt/format.h>

#include "log/log.h"
#include "scheduler/sink_audit_appender.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

constexpr std::string_view kCommandsTarget = "kestrune_cli::commands";

}  // namespace

std::string resolve_audit_signing_key(const settings::AuditSettings& audit, const types::EnvLookup& env) {
  // The environment value wins only when it is present, non-empty and valid UTF-8; in every other
  // case control falls through to the config key and no message is given.
  if (auto value = env(audit.signing_key_env); value && !value->empty() && types::is_valid_utf8(*value)) {
    return std::move(*value);
  }
  // An empty config key is refused along with the development key, so this function never returns
  // an empty key.
  if (audit.hmac_key.empty() || audit.hmac_key == settings::kDevelopmentHmacKey) {
    throw types::Error(fmt::format(
        "refusing to sign the audit chain with the well-known dev key: set a real key in env `{}` (or override "
        "`audit.hmac_key` in config). A chain signed with the published dev key can be forged and would not verify "
        "against the server's chain.",
        audit.signing_key_env));
  }
  log::warn(kCommandsTarget,
            fmt::format("audit chain signing with config-provided `audit.hmac_key` (env {} unset) — prefer the env "
                        "var for production",
                        audit.signing_key_env));
  return audit.hmac_key;
}

std::shared_ptr<const audit::SqliteAuditSink> local_audit_sink(storage::StorePool pool, std::string key) {
  return std::make_shared<const audit::SqliteAuditSink>(std::move(key), std::move(pool), /*redact_pii=*/false);
}

CliAuditAppender::CliAuditAppender(std::shared_ptr<const audit::SqliteAuditSink> sink) : sink_(std::move(sink)) {}

boost::asio::awaitable<void> CliAuditAppender::append(audit::AuditEntry entry) {
  // Same contract as the server's appender; forwarded so both report
  // failures with one error type.
  scheduler::SinkAuditAppender inner(sink_);
  co_await inner.append(std::move(entry));
}

}  // namespace kestrune::cli
