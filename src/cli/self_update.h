// `kestrune self-update`: replaces the running executable with the latest
// release published on the code host, after cosign has accepted the
// release's detached signature and certificate. `--check` only reports
// whether a newer release exists.
//
// The release for this build is the asset set named after the build's own
// platform triple ("kestrune-<version>-x86_64-unknown-linux-gnu.tar.gz" with
// ".sig" and ".pem" beside it). cosign is taken only from absolute PATH
// entries and only when it is an executable regular file. Network transfers
// carry a connect time-out and a bound on a silent peer.
//
// Tests point the release lookup at a local fixture through
// KESTRUNE_RELEASE_API_BASE, which is honoured only for a loopback URL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "types/env.h"
#include "types/error.h"

namespace kestrune::cli {

// The target triple of this build.
#if defined(__APPLE__)
inline constexpr std::string_view kReleaseTarget = "x86_64-apple-darwin";
#else
inline constexpr std::string_view kReleaseTarget = "x86_64-unknown-linux-gnu";
#endif

inline constexpr std::string_view kReleaseApiBase = "https://api.github.com";
inline constexpr std::string_view kReleaseOwner = "kestrune";
inline constexpr std::string_view kReleaseRepository = "kestrune";
inline constexpr std::string_view kReleaseOidcIssuer = "https://token.actions.githubusercontent.com";
inline constexpr std::string_view kCosignReleasePage = "https://github.com/sigstore/cosign/releases";
// The variable naming a loopback release API base for tests.
inline constexpr std::string_view kReleaseApiOverrideVar = "KESTRUNE_RELEASE_API_BASE";

struct GithubAsset {
  std::string name;
  std::string browser_download_url;
};

struct GithubRelease {
  std::string tag_name;
  std::vector<GithubAsset> assets;
};

// The latest-release answer: an object with "tag_name" (string) and
// "assets" (array of objects with "name" and "browser_download_url"), each
// required and present once; other keys are skipped.
GithubRelease deserialize_github_release(std::string_view json_text);

struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Up to three parts split at "." (the third takes the rest); each is an
// unsigned decimal with an optional "+", else 0. Never fails.
VersionTriple parse_version_triple(std::string_view text);

// The tag, without its leading "v"s, is a strictly higher version than this
// build's.
bool is_newer_release(std::string_view tag);

// "kestrune-<tag without leading v>-<target>"
std::string release_base_name(std::string_view tag);

// The first asset named exactly `name`.
const GithubAsset* find_asset(const GithubRelease& release, std::string_view name);

// The URL of the latest-release query: the override when `env` names a
// loopback base, the code host's API otherwise. A non-loopback override is
// refused.
std::string latest_release_url(const types::EnvLookup& env);

// Certificates are accepted only when issued to the release workflow of this
// repository: an anchored pattern, dots escaped.
std::string certificate_identity_pattern();

// The first absolute PATH entry holding "cosign" as a regular file with an
// executable bit; nullopt when PATH is unset or none holds one.
std::optional<std::filesystem::path> find_cosign(const types::EnvLookup& env);

// "cosign not found on PATH. Install cosign from <release page>"
types::Error cosign_missing_error();

// Runs cosign verify-blob on the three files; its output reaches the terminal.
async::Task<void> verify_cosign_signature(std::filesystem::path tarball, std::filesystem::path signature,
                                          std::filesystem::path certificate,
                                          types::EnvLookup env = types::process_env());

// The data of the first regular, non-empty member whose last path component
// is "kestrune", from gzip-compressed tar bytes.
std::string extract_release_binary(std::string_view tarball);

// Bounds of one transfer.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The longest the peer may stay silent.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// The body of a 2xx answer to GET `url`, sent with the user agent
// "kestrune/1.35.0" by a client built for this call.
async::Task<std::string> http_get_bytes(std::string url, TransferLimits limits = {});

// Sets the mode of an open file; returns 0 or -1 with errno (fchmod).
using ModeSetter = std::function<int(int fd, mode_t mode)>;

// Writes `binary` to a fresh ".tmpXXXXXX" file (mode 0600) beside `target`,
// syncs it, sets mode 0755 and renames it over `target`. On any failure the
// temporary file is removed and `target` is left as it was.
void replace_executable(const std::filesystem::path& target, std::string_view binary,
                        const ModeSetter& set_mode = nullptr);

async::Task<void> run_self_update(bool check, types::EnvLookup env = types::process_env());

}  // namespace kestrune::cli
