// The file steps of an edit: reading a file as text and writing one through
// a temporary file without ever following a link out of the workspace.
// Blocking; the governed layer runs them on the blocking pool. Internal to
// the coding module.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::coding::detail {

// The whole file at `path` as UTF-8 text. Throws Io at `path` (also for
// content that is not UTF-8).
std::string read_text_file(const std::filesystem::path& path);

// Writes `content` to `target` (root joined with `relative`, already
// checked by resolve_workspace_path):
//   1. the directory holding the target is resolved to where its links lead
//      (which must be inside `canonical_root`, else UnsafePath for
//      `relative`); missing directories are made one at a time from the
//      root down, each opened without following a link (Io at the target's
//      parent);
//   2. a temporary file (edit_temporary_name, a fresh random token) is
//      created there with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666 less the
//      umask, and the content written (Io at the temporary path);
//   3. it is renamed over the target's name (Io at the target).
// The temporary file is removed when step 2 or 3 fails. A target whose
// last component is empty or "." is Io at the target (EISDIR).
void write_file_beneath(const std::filesystem::path& canonical_root, const std::filesystem::path& relative,
                        const std::filesystem::path& target, const std::string& content);

}  // namespace kestrune::coding::detail
