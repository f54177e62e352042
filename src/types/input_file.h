// Files a command reads as its input, read whole and never without bound.
//
// Every file the command line reads (a document, a key file, an archive)
// goes through `read_input_file` with the bound of its kind: the reader
// stops one byte past the bound and fails, so an endless input (a device,
// a FIFO whose writer never stops) costs at most bound + 1 bytes of reading
// and of memory. Symbolic links are followed; FIFOs and process
// substitution are read like files unless the caller asks for regular files
// only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "types/error.h"
#include "types/file_output.h"  // FileError

namespace kestrune::types {

// The most read from one document a command reads: a memory import, a watch
// or anomaly document, the configuration file, an eval case, an age key
// file, cli.json... Room for 10,000 memory lines at their 16 KiB content
// cap, JSON-escaped.
inline constexpr uint64_t kMaxInputFileBytes = uint64_t{256} << 20;

// The most read from a store-sized input: the archive `restore --in`
// unpacks (a whole backup of the store, held in memory), and what `backup`
// archives of the configuration directory (its files, audit.db).
inline constexpr uint64_t kMaxArchiveInputBytes = uint64_t{4} << 30;

// An input longer than its bound. Display: "larger than 256 MiB (268435456
// bytes), the most read from one input file" (a bound that is no whole
// number of KiB, MiB or GiB reads "larger than 1000 bytes, ...").
class InputTooLargeError : public Error {
 public:
  explicit InputTooLargeError(uint64_t max_bytes);
  uint64_t max_bytes() const noexcept { return max_bytes_; }
  Diag diagnostic() const override;

 private:
  uint64_t max_bytes_;
};

// What an input may be.
enum class InputKinds {
  // Anything that reads: regular files, FIFOs, process substitution,
  // devices. Opening a FIFO waits for its writer, as reading it would.
  Any,
  // Regular files only. The open never waits (a FIFO without a writer does
  // not hold it); a directory fails with EISDIR, anything else that is not
  // a regular file with "not a regular file (a FIFO)" (or "a character
  // device", "a block device", "a socket").
  RegularOnly,
};

// The whole content of the file at `path`, at most `max_bytes` of it.
// Throws FileError ("<strerror> (os error N)") when the file cannot be
// opened or read (a directory: EISDIR), InputTooLargeError once more than
// `max_bytes` bytes are there (a regular file whose size says so is refused
// before any read; otherwise at most max_bytes + 1 bytes are read), and
// types::Error for a kind `kinds` refuses. The caller adds the context that
// names the path.
std::string read_input_file(const std::filesystem::path& path, uint64_t max_bytes,
                            InputKinds kinds = InputKinds::Any);

}  // namespace kestrune::types
