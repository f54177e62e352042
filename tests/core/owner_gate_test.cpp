/*
 * Checks that the owner gate is built only when both a username and a password are set. A value
 * that is empty or only whitespace, ASCII or Unicode, counts as unset and yields no gate plus a
 * warning. When a gate is built, the Basic check compares the configured values untrimmed, and the
 * log names the user but never the password. The second test pins the media type the web UI picks
 * from a path's extension.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/owner_gate.h"
#include "core/web_ui.h"
#include "log/log.h"

using namespace kestrune;

namespace {

std::vector<std::string> g_lines;
// Log capture callback: it strips the leading padding so each stored line starts with its level
// word, which lets the assertions below compare whole lines.
void capture(void*, std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);  // levels are padded to five
  g_lines.emplace_back(line);
}

std::shared_ptr<web::OwnerAuth> build(std::string user, std::string password) {
  settings::Settings s;
  s.auth.username = std::move(user);
  s.auth.password = std::move(password);
  return core::build_owner_auth(s);
}

}  // namespace

TEST(OwnerGate, BothCredentialsAsConfiguredOrNoGate) {
  // The level is raised to info only while the gates are built, so their INFO and WARN lines reach
  // the capture; it drops back to error afterwards.
  log::init("error");
  log::set_filter("info");
  g_lines.clear();
  log::set_capture(capture, nullptr);
  auto padded = build(" owner ", "pa ss");
  auto no_password = build("owner", "");
  auto no_user = build("", "pw");
  auto blank_user = build("   ", "pw");
  auto blank_password = build("owner", " \t\n");
  auto both_blank = build(" ", " ");
  auto unicode_blank = build("owner", "\xE2\x80\x83");  // an em space
  // The capture is detached before the assertions so that nothing logged while they run joins
  // g_lines.
  log::set_capture(nullptr, nullptr);
  log::set_filter("error");

  ASSERT_NE(padded, nullptr);
  // The Basic check compares against the values as configured, untrimmed.
  EXPECT_NO_THROW(dynamic_cast<web::BasicOwnerAuth&>(*padded).verify("IG93bmVyIDpwYSBzcw=="));  // " owner :pa ss"
  EXPECT_THROW(dynamic_cast<web::BasicOwnerAuth&>(*padded).verify("b3duZXI6cGEgc3M="),
               web::OwnerAuthError);  // "owner:pa ss"
  for (const auto* none : {&no_password, &no_user, &blank_user, &blank_password, &both_blank, &unicode_blank}) {
    EXPECT_EQ(*none, nullptr);
  }

  // Seven lines: one INFO for the padded gate, then one WARN for each of the six builds that yield
  // no gate.
  ASSERT_EQ(g_lines.size(), 7u);
  EXPECT_EQ(g_lines[0], "INFO kestrune_core: serve: owner auth gate enabled (HTTP Basic) username=\" owner \"");
  const std::string disabled =
      "WARN kestrune_core: serve: owner auth gate DISABLED (no username/password configured) — bind to localhost or "
      "set auth.username + auth.password before exposing on a URL";
  for (size_t i = 1; i < g_lines.size(); ++i) EXPECT_EQ(g_lines[i], disabled);
  for (const auto& l : g_lines) EXPECT_EQ(l.find("pa ss"), std::string::npos) << l;
}

TEST(WebUiMediaTypes, ByExtension) {
  // The extension matches regardless of letter case.
  EXPECT_EQ(core::media_type_for("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(core::media_type_for("app.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(core::media_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(core::media_type_for("logo.svg"), "image/svg+xml");
  // With no dot, or an unknown last extension such as gz after tar, the generic binary type is
  // chosen.
  EXPECT_EQ(core::media_type_for("blob"), "application/octet-stream");
  EXPECT_EQ(core::media_type_for("x.tar.gz"), "application/octet-stream");
}
