// The backup archive: members held whole in memory, the digest stored as
// "sha256sum.txt", and the tar (GNU form) inside gzip that carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::backup {

// One member: its relative "/"-separated name (UTF-8) and its whole content.
struct BackupEntry {
  std::string name;
  std::string bytes;
};

inline constexpr std::string_view kDigestMember = "sha256sum.txt";

// SHA-256 (64 lowercase hex digits) over the lines "<name>\0<sha256 hex of
// its bytes>\n", names sorted byte-wise, the first member of each name,
// "sha256sum.txt" left out. Independent of the member order.
std::string archive_digest(const std::vector<BackupEntry>& entries);

// Seconds since the Unix epoch; read once per member for its time stamp.
using SecondsClock = std::function<int64_t()>;
int64_t system_seconds();

// The mode every member carries: an archive holds the store and the
// configuration, so whoever unpacks it with a standard tool gets files only
// the owner can read.
inline constexpr unsigned kMemberMode = 0600;

// The tar stream: per member a GNU header (mode kMemberMode, the clock's time, an
// "L" entry before a name longer than 100 bytes, base-256 for values too
// large for octal), the bytes padded to 512, then two zero blocks. Throws
// "append archive entry {name}" for a name tar cannot carry.
std::string build_tar(const std::vector<BackupEntry>& entries, const SecondsClock& clock);

// One gzip member: the fixed header 1f 8b 08 00 00 00 00 00 00 ff, deflate
// at level 6, CRC-32 and length. Throws on a compressor failure.
std::string gzip_compress(std::string_view data);
// The content of one gzip stream; throws when it is damaged or cut short.
std::string gzip_decompress(std::string_view gz);

// build_tar then gzip_compress, errors with the archive's own context texts.
std::string build_tar_gz(const std::vector<BackupEntry>& entries, const SecondsClock& clock = system_seconds);

// Reads a tar stream member by member. `check_path` sees each member's
// path (as text, invalid UTF-8 replaced) before its data is read and may
// throw to stop. Every member is taken as a file whatever its type.
std::vector<BackupEntry> read_tar(std::string_view tar, const std::function<void(const std::string&)>& check_path);

}  // namespace kestrune::backup
