// Directories that hold the owner's secrets (the configuration directory,
// the store's directory) are created owner-only.
#pragma once

#include <filesystem>
#include <system_error>

namespace kestrune::types {

// Like std::filesystem::create_directories: creates `dir` and every missing
// ancestor, an existing directory being no error, but each directory it
// creates gets mode 0700 (the umask may narrow it further, never widen it).
// Directories that already exist keep their modes. Returns true when it
// created `dir`; on failure sets `ec` (ENOTDIR when a component is not a
// directory) and returns false, leaving the directories made so far.
bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace kestrune::types
