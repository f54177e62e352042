/*
 * Turns scheduled jobs and their runs into the plain text printed by `schedule list` and `schedule
 * show`. The list is a fixed-width table built with term::table_line. The detail view is a block
 * of labelled lines followed by an indented run table. Long names, triggers and outputs are cut
 * with an ellipsis to fit, and each missing time prints as "-".
 */
#include "cli/schedule_views.h"

#include <array>

#include <fmt/format.h>

#include "term/style.h"
#include "term/table.h"

namespace kestrune::cli {

namespace {

// Unlike the command's create and resume messages, table and detail times use the minute form.
std::string fire_or_dash(const std::optional<types::Timestamp>& t) { return t ? format_fire_time(*t) : "-"; }

// Labels are left-aligned and padded to 14 columns, so values line up past the longest label,
// "description:".
std::string label_line(std::string_view label, std::string_view value) {
  return fmt::format("{:<14}{}\n", label, value);
}

}  // namespace

std::string describe_trigger(const scheduler::Trigger& trigger) {
  using T = scheduler::Trigger;
  // Each trigger alternative has its own if constexpr branch, so the visitor returns the text of
  // whichever kind the trigger holds.
  return std::visit(
      [](const auto& t) -> std::string {
        using V = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<V, T::Cron>) return fmt::format("cron `{}` (UTC)", t.expr);
        if constexpr (std::is_same_v<V, T::Interval>) return fmt::format("every {}s", t.secs);
        if constexpr (std::is_same_v<V, T::FileWatch>) return fmt::format("watch `{}`", t.path);
        if constexpr (std::is_same_v<V, T::Webhook>) return fmt::format("webhook `{}`", t.route_id);
        if constexpr (std::is_same_v<V, T::GitPush>) return fmt::format("git push `{}`@`{}`", t.repo_url, t.branch);
        if constexpr (std::is_same_v<V, T::DbPoll>) return fmt::format("db poll `{}`", t.query);
        if constexpr (std::is_same_v<V, T::Proactive>) return fmt::format("proactive every {}s", t.interval_secs);
      },
      trigger.variant());
}

std::string_view short_job_id(std::string_view id) {
  // Ids are ASCII; a shorter id is shown whole.
  return id.substr(0, 12);
}

std::string format_fire_time(const types::Timestamp& t) {
  // "YYYY-MM-DDTHH:MM:SSZ" becomes "YYYY-MM-DD HH:MMZ"; the text is never shorter than 20.
  std::string out = types::format_rfc3339(t, types::FractionDigits::None, types::UtcSuffix::Z);
  out.resize(16);
  // Index 10 holds the 'T' between date and time; resize(16) kept the text through the minutes,
  // and the 'Z' is appended back.
  out[10] = ' ';
  out += 'Z';
  return out;
}

std::string format_rfc3339_seconds(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::None, types::UtcSuffix::Z);
}

std::string render_job_table(const std::vector<JobWithLastRun>& rows) {
  const std::array<size_t, 6> widths{14, 20, 28, 17, 8, 0};
  std::vector<std::string> cells{"ID", "NAME", "TRIGGER", "NEXT FIRE", "STATUS", "LAST RESULT"};
  std::string out = term::table_line(widths, cells);
  for (const auto& [job, last] : rows) {
    // Name and trigger are truncated to their column widths (20 and 28). A paused job shows "-" as
    // next fire even though pausing keeps next_fire_at stored. LAST RESULT is the status of the
    // single run the caller attached.
    cells = {
        std::string(short_job_id(job.id)),
        term::truncate_with_ellipsis(job.name, 20),
        term::truncate_with_ellipsis(describe_trigger(job.trigger), 28),
        job.enabled ? fire_or_dash(job.next_fire_at) : "-",
        job.enabled ? "active" : "paused",
        last ? std::string(scheduler::to_string(last->status)) : "-",
    };
    out += term::table_line(widths, cells);
  }
  return out;
}

std::string render_job_detail(const scheduler::ScheduledJob& job, const std::vector<scheduler::JobRun>& runs) {
  std::string out = label_line("id:", job.id);
  out += label_line("name:", job.name);
  if (job.description) out += label_line("description:", *job.description);
  out += label_line("trigger:", describe_trigger(job.trigger));
  out += label_line("status:", job.enabled ? "active" : "paused");
  out += label_line("next fire:", fire_or_dash(job.next_fire_at));
  out += label_line("last fire:", fire_or_dash(job.last_fire_at));
  // The prompt line appears only when the payload is an object with a string "prompt", as
  // create_job writes it.
  if (job.payload.is_object() && job.payload.contains("prompt") && job.payload["prompt"].is_string()) {
    out += label_line("prompt:", job.payload["prompt"].get<std::string>());
  }
  if (!job.sinks.empty()) out += label_line("sinks:", fmt::format("{}", fmt::join(job.sinks, ", ")));
  out += label_line("created:", format_fire_time(job.created_at));
  out += label_line("updated:", format_fire_time(job.updated_at));
  if (runs.empty()) return out + "\nno runs recorded yet\n";
  // Runs are printed in the order given; nothing here sorts them.
  out += "\nrecent runs (newest first):\n";
  const std::array<size_t, 5> widths{8, 10, 8, 17, 0};
  std::vector<std::string> cells{"RUN", "STATUS", "ATTEMPT", "FINISHED", "OUTPUT"};
  out += "  " + term::table_line(widths, cells);
  for (const auto& run : runs) {
    // An error message wins over the output preview, and a run with neither shows "-".
    std::string output = run.error_message ? *run.error_message : run.output_preview ? *run.output_preview : "-";
    cells = {std::to_string(run.id), std::string(scheduler::to_string(run.status)), std::to_string(run.attempt),
             fire_or_dash(run.finished_at), term::truncate_with_ellipsis(output, 60)};
    out += "  " + term::table_line(widths, cells);
  }
  return out;
}

}  // namespace kestrune::cli
