// The texts of `kestrune schedule list` and `show`, and the small
// formatters they share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scheduler/job.h"
#include "scheduler/job_store.h"
#include "types/time.h"

namespace kestrune::cli {

// "cron `0 0 8 * * *` (UTC)", "every 60s", "watch `p`", "webhook `r`",
// "git push `url`@`branch`", "db poll `q`", "proactive every 300s" (the
// check prompt is not shown).
std::string describe_trigger(const scheduler::Trigger& trigger);
// The first 12 characters of a job id ("job_" and 8 hex digits).
std::string_view short_job_id(std::string_view id);
// "2026-01-02 14:05Z": seconds dropped.
std::string format_fire_time(const types::Timestamp& t);
// "2026-01-02T14:05:59Z": whole seconds.
std::string format_rfc3339_seconds(const types::Timestamp& t);

using JobWithLastRun = std::pair<scheduler::ScheduledJob, std::optional<scheduler::JobRun>>;

// The list: header, then one line per job (a paused job shows "-" as its
// next fire).
std::string render_job_table(const std::vector<JobWithLastRun>& rows);
// One job's labelled lines, then its runs newest first (or "no runs
// recorded yet").
std::string render_job_detail(const scheduler::ScheduledJob& job, const std::vector<scheduler::JobRun>& runs);

}  // namespace kestrune::cli
