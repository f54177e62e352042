// The archive format: the digest rule, the tar and gzip bytes, reading a
// tar stream back, and the local audit line.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/local_audit.h"
#include "fixture.h"
#include "types/error.h"
#include "test_paths.h"

#include <fmt/format.h>

using namespace kestrune::backup;
using namespace kestrune::backup::testing;

namespace {

// Returns `width` bytes starting `offset` bytes into the 512-byte header at `header_at`;
// std::string::substr shortens the result at the end of the string and throws std::out_of_range
// only when the start lies past it.
std::string field(const std::string& tar, size_t header_at, size_t offset, size_t width) {
  return tar.substr(header_at + offset, width);
}

// Recomputes the tar header checksum independently of the archive code: every one of the 512 bytes
// is summed as unsigned, except that the eight checksum bytes at 148-155 count as spaces. The sum
// can therefore be checked on a header whose checksum field is already filled in; a header of all
// zero bytes sums to 8 * 32 = 256.
unsigned header_sum(const std::string& tar, size_t at) {
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[at + i]);
  }
  return sum;
}

// Writes `value` as width-1 zero-padded octal digits followed by a NUL, the layout the numeric
// header fields are compared against. For example, octal_field(700, 12) gives "00000001274" and a
// NUL, since 700 = 1*512 + 2*64 + 7*8 + 4; digits that do not fit are dropped.
std::string octal_field(unsigned value, size_t width) {
  std::string digits(width - 1, '0');
  // The `i-- > 0` form counts i from width-2 down to 0 without unsigned wrap-around, filling the
  // rightmost digit first while value shifts right three bits each step.
  for (size_t i = width - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  return digits + '\0';
}

// Lowercase hex of SHA-256, 64 characters, computed straight from the library so the digest rule
// is checked against an independent reference.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

// A constant clock makes the modification-time field of every header a known value, so whole
// headers can be compared byte for byte.
const SecondsClock kFixedClock = [] { return int64_t{1700000000}; };

}  // namespace

TEST(ArchiveDigest, FollowsTheLineRuleWhateverTheOrder) {
  // The worked example: one member "data.db" holding "abc".
  EXPECT_EQ(archive_digest({{"data.db", "abc"}}), "0810e43bb9d5ee65f08105fde168da7a0b5f907e122d32b225d79085ba72c16b");
  // The digest member itself never counts; order does not matter; for a
  // repeated name the first member counts.
  std::vector<BackupEntry> a = {{"data.db", "abc"}, {"config/b", ""}, {"config/a", "x"}, {"sha256sum.txt", "zz"}};
  // This list reorders `a`, drops the digest member and adds a second "config/a" with other bytes;
  // equal digests show that order, the digest member and the later duplicate are all ignored.
  std::vector<BackupEntry> b = {{"config/a", "x"}, {"data.db", "abc"}, {"config/b", ""}, {"config/a", "other"}};
  EXPECT_EQ(archive_digest(a), archive_digest(b));
  // Changing the bytes of one member must change the digest.
  EXPECT_NE(archive_digest(a), archive_digest({{"data.db", "abc"}, {"config/b", ""}, {"config/a", "y"}}));
  // Names sorted byte-wise ("a-b" < "a/b" < "b" < "\xC3\xA9"), each line
  // "<name>\0<hex>\n", the digest over their concatenation.
  std::vector<BackupEntry> names = {{"\xC3\xA9", "4"}, {"b", "3"}, {"a/b", "2"}, {"a-b", "1"}};
  // Builds the expected text by hand in sorted order; name + '\0' appends a real NUL byte, so each
  // line is name, NUL, 64 hex digits, newline.
  std::string lines;
  for (auto [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a-b", "1"}, {"a/b", "2"}, {"b", "3"}, {"\xC3\xA9", "4"}}) {
    lines += name + '\0' + sha256_hex(bytes) + "\n";
  }
  EXPECT_EQ(archive_digest(names), sha256_hex(lines));
}

TEST(Tar, HeadersCarryTheFieldsAsLaidOut) {
  // The name is 7 + 91 = 98 bytes, then "/" at byte 98, so the two-byte é sits at bytes 99-100;
  // the full name is 109 bytes.
  std::string long_name = "config/" + std::string(91, 'd') + "/\xC3\xA9t\xC3\xA9.yaml";  // > 100 bytes, é at bytes 99-100
  std::vector<BackupEntry> entries = {{"data.db", std::string(700, 'x')}, {"empty", ""}, {long_name, "v"}};
  std::string tar = build_tar(entries, kFixedClock);
  // data.db: header + 2 blocks; empty: header; L entry + its name block;
  // long member header + 1 block; two zero blocks.
  ASSERT_EQ(tar.size(), 512u * (3 + 1 + 2 + 2 + 2));
  struct Header {
    size_t at;
    std::string name;
    unsigned size;
    char type;
  };
  // Cutting at 99 bytes ends the name field just before é, so the truncated name stays whole
  // UTF-8.
  std::string cut_name = long_name.substr(0, 99);  // the two-byte é would straddle byte 100
  // Offsets follow the block count: data.db at 0 with data at 512 and 1024, empty at 1536, the 'L'
  // entry at 2048 with its name block at 2560, the member itself at 3072, and the zero blocks from
  // 4096. The 'L' size counts the terminating NUL.
  const std::vector<Header> headers = {{0, "data.db", 700, '\0'},
                                       {1536, "empty", 0, '\0'},
                                       {2048, "././@LongLink", static_cast<unsigned>(long_name.size() + 1), 'L'},
                                       {3072, cut_name, 1, '\0'}};
  for (const auto& h : headers) {
    // The name field is 100 bytes; only the part before the first NUL is compared.
    std::string name_field = field(tar, h.at, 0, 100);
    EXPECT_EQ(name_field.substr(0, name_field.find('\0')), h.name);
    EXPECT_EQ(field(tar, h.at, 100, 8), std::string("0000600\0", 8)) << h.name;  // owner-only
    EXPECT_EQ(field(tar, h.at, 108, 16), std::string(16, '\0')) << h.name;  // uid, gid unset
    EXPECT_EQ(field(tar, h.at, 124, 12), octal_field(h.size, 12)) << h.name;
    EXPECT_EQ(field(tar, h.at, 136, 12), octal_field(1700000000, 12)) << h.name;
    // octal_field(sum, 8) gives seven digits and a NUL, so the stored checksum must match this
    // layout as well as the value.
    EXPECT_EQ(field(tar, h.at, 148, 8), octal_field(header_sum(tar, h.at), 8)) << h.name;
    EXPECT_EQ(tar[h.at + 156], h.type) << h.name;
    // Compares the magic and version bytes together as one eight-byte field.
    EXPECT_EQ(field(tar, h.at, 257, 8), std::string("ustar  \0", 8)) << h.name;
  }
  // The 'L' entry's data block holds the full name followed by a NUL.
  EXPECT_EQ(field(tar, 2560, 0, long_name.size() + 1), long_name + '\0');
  // The archive ends with two zero blocks.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
}

TEST(Tar, ValuesTooLargeForOctalUseBase256) {
  // 8^11 = 2^33 is the first time stamp that does not fit 11 octal digits.
  std::string tar_fits = build_tar({{"a", ""}}, [] { return (int64_t{1} << 33) - 1; });
  // 2^33 - 1 is exactly eleven octal sevens, the largest value the 12-byte field holds in octal.
  EXPECT_EQ(field(tar_fits, 0, 136, 12), std::string("77777777777\0", 12));
  // 2^34 no longer fits, so the field switches to base 256: a leading 0x80 byte, then the value
  // big-endian in the remaining bytes.
  std::string tar_big = build_tar({{"a", ""}}, [] { return int64_t{1} << 34; });
  EXPECT_EQ(static_cast<unsigned char>(tar_big[136]), 0x80);
  std::string expected(12, '\0');
  expected[0] = static_cast<char>(0x80);
  // 2^34 takes five bytes, 04 00 00 00 00, which end at index 11, so the 04 lands at index 7.
  expected[7] = 0x04;  // 2^34 = 0x04'00000000, big-endian in the last bytes
  EXPECT_EQ(field(tar_big, 0, 136, 12), expected);
  // A name tar cannot carry is refused with the member named.
  try {
    // A name with an embedded NUL cannot be stored in the NUL-terminated name field.
    build_tar({{std::string("a\0b", 3), ""}}, kFixedClock);
    FAIL() << "no error";
  } catch (const kestrune::types::Error& e) {
    // rfind with position 0 is a starts-with test: the message must begin with the member name.
    EXPECT_EQ(std::string(e.what()).rfind("append archive entry a", 0), 0u);
  }
}

TEST(Gzip, FixedHeaderAndRoundTrip) {
  std::string data;
  // Each byte is a letter of the 8-character word plus 0-6; as 8 and 7 are coprime the pattern
  // repeats every 56 bytes, so the data compresses without being a single run.
  for (int i = 0; i < 200000; ++i) data += static_cast<char>("kestrune"[i % 8] + (i % 7));
  std::string gz = gzip_compress(data);
  // The ten header bytes must match exactly, so the header holds nothing that varies between runs.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  uint32_t isize = 0;
  // The last four bytes hold the input length little-endian, modulo 2^32; 200000 fits, so it must
  // equal data.size().
  for (int i = 0; i < 4; ++i) isize |= uint32_t{static_cast<unsigned char>(gz[gz.size() - 4 + i])} << (8 * i);
  EXPECT_EQ(isize, data.size());
  EXPECT_EQ(gzip_decompress(gz), data);
  EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
  std::string damaged = gz;
  // The trailer is four CRC bytes then four length bytes, so size-6 falls inside the CRC; flipping
  // one bit must make decompression fail.
  damaged[gz.size() - 6] ^= 0x01;  // the CRC
  // A truncated stream, a CRC mismatch and input that is not gzip must each throw Error.
  for (const std::string& bad : {gz.substr(0, gz.size() / 2), damaged, std::string("not gzip")}) {
    EXPECT_THROW(gzip_decompress(bad), kestrune::types::Error);
  }
}

TEST(Tar, ReadsBackWhatItWritesAndChecksPathsFirst) {
  std::string long_name = "config/" + std::string(120, 'n');
  // 1025 bytes need three data blocks with a partial last one; the 127-byte name needs the
  // long-name entry.
  std::vector<BackupEntry> entries = {{"data.db", std::string(1025, 'q')}, {long_name, "long"}, {"empty", ""}};
  std::string tar = build_tar(entries, kFixedClock);
  std::vector<std::string> seen;
  // The callback receives each member's path in archive order; the 'L' entry is not reported as a
  // member of its own.
  std::vector<BackupEntry> back = read_tar(tar, [&](const std::string& p) { seen.push_back(p); });
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].name, entries[i].name);
    EXPECT_EQ(back[i].bytes, entries[i].bytes);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"data.db", long_name, "empty"}));
  // An exception thrown by the callback leaves read_tar as std::runtime_error, so the callback can
  // refuse a member.
  EXPECT_THROW(read_tar(tar, [](const std::string& p) {
                 if (p == "empty") throw std::runtime_error("stop");
               }),
               std::runtime_error);
}

// Fraction digits come in groups of three: 0 nanoseconds give none, 500000000 give ".500",
// 123456000 give ".123456" and 1 needs all nine.
TEST(LocalAudit, LineUsesPlusZeroAndTheFewestFractionDigits) {
  using kestrune::types::Timestamp;
  struct Case {
    uint32_t nanos;
    std::string stamp;
  };
  const std::vector<Case> cases = {{0, "2026-01-02T03:04:05+00:00"},
                                   {500000000, "2026-01-02T03:04:05.500+00:00"},
                                   {123456000, "2026-01-02T03:04:05.123456+00:00"},
                                   {1, "2026-01-02T03:04:05.000000001+00:00"}};
  for (const auto& c : cases) {
    // from_unix's result is dereferenced unchecked, so every case must be a valid time.
    Timestamp t = *Timestamp::from_unix(1767323045, c.nanos);
    EXPECT_EQ(local_audit_line(t, "backup created path=x size=1"), c.stamp + " backup created path=x size=1\n");
  }
}

TEST(LocalAudit, DirectoryFromTheEnvironmentAndAppendCreatesIt) {
  TempDir tmp;
  {
    ScopedEnv home("HOME", tmp.path().string());
    ScopedEnv unset("KESTRUNE_CONFIG_DIR", std::nullopt);
    // With HOME set and KESTRUNE_CONFIG_DIR unset, the directory is ".kestrune" under HOME.
    EXPECT_EQ(config_dir(), tmp.path() / ".kestrune");
    ScopedEnv no_home("HOME", std::nullopt);
    // Without HOME it falls back to the relative ".kestrune".
    EXPECT_EQ(config_dir(), std::filesystem::path(".kestrune"));
  }
  {
    ScopedEnv empty("KESTRUNE_CONFIG_DIR", "");
    // An empty variable is used as it stands, not treated as unset.
    EXPECT_EQ(config_dir(), std::filesystem::path(""));
  }
  // With umask 022 the 0700 and 0600 modes checked below must come from modes the code sets, not
  // from a restrictive mask.
  const mode_t old_umask = ::umask(022);
  // Neither level exists yet, so the first append must create both.
  fs::path dir = tmp / "new/deeper";
  {
    ScopedEnv set("KESTRUNE_CONFIG_DIR", dir.string());
    append_local_audit_log("one");
    append_local_audit_log("two");
  }
  std::string log = read_file(dir / "audit.log");
  EXPECT_NE(log.find("+00:00 one\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 4), "two\n");
  // Exactly two newlines: each append adds one line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  // What the log creates is the owner's alone; what was there keeps its mode.
  EXPECT_EQ(file_mode(tmp / "new"), 0700u);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "audit.log"), 0600u);
  // write_file creates the directory; the chmod calls below give it and the log looser modes that
  // the append must leave alone.
  fs::path existing = tmp / "existing";
  write_file(existing / "audit.log", "");
  ::chmod(existing.c_str(), 0755);
  ::chmod((existing / "audit.log").c_str(), 0644);
  {
    ScopedEnv set("KESTRUNE_CONFIG_DIR", existing.string());
    append_local_audit_log("three");
  }
  EXPECT_EQ(file_mode(existing), 0755u);
  EXPECT_EQ(file_mode(existing / "audit.log"), 0644u);
  EXPECT_NE(read_file(existing / "audit.log").find(" three\n"), std::string::npos);
  ::umask(old_umask);
}

// Member names are UTF-8 whatever the locale of the process (tests run in
// the C locale).
TEST(Tar, NamesOutsideAsciiReadBack) {
  // Two-byte and three-byte UTF-8 names, plus one over 100 bytes that needs the long-name entry.
  const std::vector<std::string> names = {"skills/caf\xc3\xa9/SKILL.md", "\xe4\xb8\xad.txt",
                                          "config/" + std::string(100, 'x') + "\xc3\xa9"};
  for (const auto& name : names) {
    std::vector<BackupEntry> entries = {{name, "bytes"}};
    std::vector<BackupEntry> back;
    ASSERT_NO_THROW(back = read_tar(build_tar(entries, kFixedClock), [](const std::string&) {})) << name;
    ASSERT_EQ(back.size(), 1u) << name;
    EXPECT_EQ(back[0].name, name);
    EXPECT_EQ(back[0].bytes, "bytes") << name;
  }
}

// A small archive whose member unpacks to far more bytes than the archive
// holds (holes of a sparse entry) is refused instead of filling memory.
TEST(Tar, AMemberLargerThanTheArchiveIsRefused) {
  std::string tar = read_file(kestrune::testing::source_dir() + "/tests/backup/data/hole_member.tar");
  // The size check makes sure the expected data file was read before its refusal is tested.
  ASSERT_EQ(tar.size(), 2353u);
  try {
    read_tar(tar, [](const std::string&) {});
    ADD_FAILURE() << "the archive was read";
  } catch (const kestrune::types::Error&) {
    // error_chain's last entry is matched for the reason the member was refused.
    EXPECT_NE(kestrune::types::error_chain(std::current_exception()).back().find("member holds more bytes than the archive"),
              std::string::npos);
  }
}
