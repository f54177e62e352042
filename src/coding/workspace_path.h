// The path rule of every coding tool: a relative path the model names,
// turned into a path under the workspace root that no link leads out of.
#pragma once

#include <filesystem>

namespace kestrune::coding {

// Resolves `relative` under `root` (CodingWorkspace::root: absolute and
// canonical) and returns root joined with it, not canonicalised ("" gives
// the root itself, with a trailing separator), so that a file that does not
// exist yet can be created.
// Refused with UnsafePath carrying `relative` as given:
//   a leading "/"                 "absolute paths are not allowed"
//   any ".." component            "`..` may not escape the workspace root"
//   a symbolic link on the way that leads, or would lead once its target
//   exists, outside the root      "resolves (via a symlink) outside the workspace root"
// Throws Io at `root` when it cannot be canonicalised, Io at a link that
// cannot be read or followed (a loop). Links that stay inside pass.
// Makes blocking file-system calls (lstat, readlink) on the calling thread.
std::filesystem::path resolve_workspace_path(const std::filesystem::path& root,
                                             const std::filesystem::path& relative);

// Where `path` (absolute) leads once every symbolic link on it is followed,
// also links whose target does not exist and the components after them
// (taken lexically); ".." steps back from what was resolved so far.
// Throws Io at a link that cannot be read, or at the path after too many
// links (ELOOP).
std::filesystem::path follow_links(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, compared component by
// component. Both are taken as they are (no resolution).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kestrune::coding
