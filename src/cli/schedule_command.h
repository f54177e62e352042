// `kestrune schedule`: scheduled jobs on the local store (the rows the
// scheduler of `kestrune serve` polls), every change also appended to the
// audit chain under "cli:owner"; `run-now` asks a running server to fire a
// job.
#pragma once

#include <optional>
#include <string>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "scheduler/executor.h"
#include "scheduler/job_store.h"
#include "term/console.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::cli {

// The job whose id is `input` (trimmed), else the one job whose id begins
// with it (every job searched, byte-wise, case-sensitive). Throws the
// empty / no-match / ambiguous texts, or "scheduler store: {}".
async::Task<scheduler::ScheduledJob> resolve_job_id(scheduler::JobRepository& jobs, std::string input);

// Pause (false) or resume (true): stored with a new `updated_at` (and, when
// resuming, a fresh next fire time), then the audit record.
async::Task<scheduler::ScheduledJob> set_schedule_job_enabled(scheduler::JobRepository& jobs,
                                                               scheduler::SchedulerAuditAppender& audit,
                                                               std::string input, bool enabled);

// One "cli:owner" record on the chain; "audit append for {}: {}" when the
// appender fails.
async::Task<void> record_cli_audit_event(scheduler::SchedulerAuditAppender& audit, std::string action,
                                         std::string resource, types::Json details);

types::Error compute_next_fire_error(const std::exception& trigger_error);
types::Error audit_append_for_error(std::string_view action, const std::exception& append_error);
types::Error invalid_cron_error(std::string_view cron, const std::exception& trigger_error);

async::Task<void> run_schedule_command(toplevel::Schedule schedule, std::optional<std::string> config_path,
                                       term::Console& console = term::std_console());

}  // namespace kestrune::cli
