/*
 * Checks the two loop views against exact text. render_loop_table prints a header, then one
 * fixed-width row per loop, or a one-line hint when the list is empty. render_loop_detail prints
 * labelled lines, and its optional lines appear only when their field is set. sample_loop supplies
 * a full loop that each test copies and changes.
 */
#include <vector>

#include <gtest/gtest.h>

#include "term/loop_views.h"

namespace kestrune::term {
namespace {

// Leaves pacing_kind, the token budget, the failure count and last_error at their defaults, so the
// first detail expectation is the view's shortest form.
LoopResponse sample_loop() {
  LoopResponse loop;
  loop.id = "3f2a9c1e-77aa-4b0c-9d2e-000000000001";
  loop.session_id = "sess_1";
  loop.prompt = "check the inbox";
  loop.interval_secs = 300;
  loop.max_ticks = 10;
  loop.ttl_secs = 86400;
  loop.status = "active";
  loop.next_tick_at = "2026-12-13T16:05:00Z";  // 20 characters
  loop.ticks_run = 2;
  return loop;
}

// The ID column keeps the first twelve characters with no ellipsis: the 36-character id shows only
// "3f2a9c1e-77a". NEXT TICK allows 17 characters, so the 20-character time becomes 16 characters
// plus an ellipsis, while the 17-character one stays whole.
TEST(LoopViews, TableCutsIdsAndLongTimes) {
  EXPECT_EQ(render_loop_table({}),
            "no loops \u2014 create one with `kestrune loop create --session <id> --prompt <text>`\n");
  LoopResponse a = sample_loop();
  LoopResponse b = sample_loop();
  b.id = "short";
  b.next_tick_at = "2026-12-13T16:05Z";  // 17 characters: whole
  b.interval_secs = 5;
  std::vector<LoopResponse> loops{a, b};
  EXPECT_EQ(render_loop_table(loops),
            "ID             STATUS       TICKS      EVERY    NEXT TICK         SESSION\n"
            "3f2a9c1e-77a   active       2/10       300s     2026-12-13T16:05\u2026 sess_1\n"
            "short          active       2/10       5s       2026-12-13T16:05Z sess_1\n");
}

TEST(LoopViews, DetailShowsOptionalLinesOnlyWhenSet) {
  LoopResponse loop = sample_loop();
  EXPECT_EQ(render_loop_detail(loop),
            "id:            3f2a9c1e-77aa-4b0c-9d2e-000000000001\n"
            "session:       sess_1\n"
            "status:        active\n"
            "prompt:        check the inbox\n"
            "pacing:        fixed\n"
            "interval:      300s\n"
            "ticks:         2/10\n"
            "ttl:           86400s\n"
            "next tick:     2026-12-13T16:05:00Z\n");
  // Setting these adds a token budget line between ttl and next tick, and failure and error lines
  // at the end. An empty last_error still prints its line, so being set decides the line, not
  // being non-empty.
  loop.pacing_kind = "dynamic";
  loop.max_total_tokens = 5000;
  loop.consecutive_failures = 3;
  loop.last_error = "";
  std::string detail = render_loop_detail(loop);
  EXPECT_NE(detail.find("pacing:        dynamic\n"), std::string::npos);
  EXPECT_NE(detail.find("ttl:           86400s\ntoken budget:  5000\nnext tick:"), std::string::npos) << detail;
  EXPECT_TRUE(detail.ends_with("failures:      3 consecutive\nlast error:    \n")) << detail;
  EXPECT_EQ(default_pacing_kind(), "fixed");
}

}  // namespace
}  // namespace kestrune::term
