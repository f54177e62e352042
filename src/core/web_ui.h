// The optional browser UI beside the API: a bundle directory holding two
// single-page applications, `chat-ui` (served for every path no route
// claims) and `admin-ui` (served under /admin), plus the security headers
// every response of the server carries.
//
// Files are served as they are on disk, read per request on the blocking
// pool: GET and HEAD only, a media type from the extension, a directory's
// index.html for a directory, and the application's index.html (status 200)
// for a path that names no file, so the application can route on the client
// side. A path that tries to leave its application (a ".." segment, a NUL
// byte or backslash once percent-decoded, an escape that does not decode, or
// a file or link that resolves outside the application's directory) is
// answered 404 and never with the index.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/router.h"

namespace kestrune::core {

// The well-known bundle directories tried after the executable's own.
inline constexpr std::string_view kSystemStaticDirs[] = {"/usr/local/share/kestrune/static",
                                                         "/usr/share/kestrune/static"};

// `server.static_dir` when configured: trimmed; empty gives nothing; a
// directory is used as it is (its contents are not checked); anything else
// gives nothing with the WARN "serve: server.static_dir is set but not a
// directory; serving API only" (field `static_dir`). Not configured: the
// first of <exe dir>/static, <exe dir>/../share/kestrune/static and the
// system directories that is a directory holding a `chat-ui` directory;
// nothing (and no event) when none does.
std::optional<std::filesystem::path> resolve_static_dir(const std::optional<std::string>& static_dir);
// The same with the executable's path (nullopt: unknown) and the system
// directories given.
std::optional<std::filesystem::path> resolve_static_dir(const std::optional<std::string>& static_dir,
                                                        const std::optional<std::filesystem::path>& executable,
                                                        std::span<const std::string_view> system_dirs);

// The running executable's path (/proc/self/exe), when it can be read.
std::optional<std::filesystem::path> executable_path();

// Media type of a file name's extension (ASCII case ignored);
// "application/octet-stream" for an unknown one.
std::string_view media_type_for(const std::filesystem::path& file);

// A handler serving the files under `root`: the request path with
// `strip_prefix` removed (the path must start with it) names the file.
web::Handler directory_service(std::filesystem::path root, std::string strip_prefix = "");

// Mounts `bundle`/admin-ui at /admin and below, and `bundle`/chat-ui as the
// router's fallback, and logs "serve: web UI mounted (chat-ui at /,
// admin-ui at /admin)" with `static_dir`.
void mount_web_ui(web::Router& router, const std::filesystem::path& bundle);

// Sets Content-Security-Policy, X-Content-Type-Options, X-Frame-Options and
// Referrer-Policy on every response, replacing values set further in.
web::Layer security_headers();

}  // namespace kestrune::core
