/*
 * Reads a whole file via types::read_input_file with the largest uint64_t as its bound.
 */
#include "backup/files.h"

#include <limits>

#include "types/input_file.h"

namespace kestrune::backup {

std::string read_whole_file(const std::filesystem::path& path) {
  return types::read_input_file(path, std::numeric_limits<uint64_t>::max());
}

}  // namespace kestrune::backup
