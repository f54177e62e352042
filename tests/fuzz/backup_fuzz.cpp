// The backup archive readers restore uses: gzip decompression and the tar
// reader. Byte 0 picks the form: 0, the rest is a tar stream; 1, the rest
// is compressed with the product's gzip first (it must come back the
// same), then read as tar; otherwise the rest is a gzip stream as found.
// Members read from any tar must come back the same after writing them
// into a tar again (when their names fit one and none names a directory).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "fuzz_check.h"
#include "types/error.h"

using namespace kestrune;

namespace {

bool same(const std::vector<backup::BackupEntry>& a, const std::vector<backup::BackupEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

void read_members(std::string_view tar) {
  std::vector<backup::BackupEntry> entries;
  try {
    entries = backup::read_tar(tar, [](const std::string&) {});
  } catch (const types::Error&) {
    return;
  }
  (void)backup::archive_digest(entries);
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) return;  // a directory's name: not a member restore writes
  }
  std::string again;
  try {
    again = backup::build_tar(entries, [] { return int64_t{1760000000}; });
  } catch (const types::Error&) {
    return;  // a name tar cannot carry
  }
  auto back = backup::read_tar(again, [](const std::string&) {});
  fuzz_check(same(entries, back), "tar members do not read back after writing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      read_members(rest);
      break;
    case 1: {
      std::string tar = backup::gzip_decompress(backup::gzip_compress(rest));
      fuzz_check(tar == rest, "gzip does not give back what it compressed");
      read_members(tar);
      break;
    }
    default:
      try {
        read_members(backup::gzip_decompress(rest));
      } catch (const types::Error&) {
      }
      break;
  }
  return 0;
}
