/*
 * Builds and reads backup archives entirely in memory. build_tar writes tar headers by hand,
 * including long-name entries and base-256 numbers. gzip_compress wraps that stream in one gzip
 * member made of raw deflate with a fixed header and trailer written here. gzip_decompress and
 * read_tar undo the two steps, the latter through archive_library() under a UTF-8 locale so
 * non-ASCII names survive. archive_digest hashes names and contents so that member order does not
 * matter.
 */
#include "backup/archive.h"
#include "backup/archive_library.h"

#include <locale.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::backup {

namespace {

// Switches the calling thread to the C.UTF-8 character set for its life.
class Utf8Locale {
 public:
  // If the locale cannot be created, locale_ stays null, the thread's locale is left alone and the
  // destructor does nothing.
  Utf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~Utf8Locale() {
    if (locale_ == static_cast<locale_t>(0)) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Octal, zero-padded to width - 1 digits and a NUL; base-256 (first byte
// 0x80, big-endian value) when it does not fit.
void put_number(char* field, size_t width, uint64_t value) {
  // Example for width 12: the limit is 8^11 = 8589934592, so a size of 512 is written as
  // "00000001000" plus NUL; larger values switch to base-256.
  uint64_t octal_limit = uint64_t{1} << (3 * (width - 1));
  if (value < octal_limit) {
    for (size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    field[width - 1] = '\0';
    return;
  }
  // Base-256 fills bytes from the end of the field toward the 0x80 marker byte.
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  for (size_t i = width - 1; i > 0 && value != 0; --i) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// The first `limit` bytes of `name`, shortened to end on a UTF-8 boundary.
std::string_view cut_at_char_boundary(std::string_view name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void append_header(std::string& out, std::string_view name, uint64_t size, int64_t mtime, char type) {
  char h[kBlock] = {};
  // Names longer than 100 bytes are cut to fit the field; build_tar passes the long form
  // separately in an L entry.
  std::memcpy(h, name.data(), std::min(name.size(), kNameField));
  put_number(h + 100, 8, kMemberMode);
  put_number(h + 124, 12, size);
  // Times before the epoch are stored as 0.
  put_number(h + 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  h[156] = type;
  std::memcpy(h + 257, "ustar  \0", 8);
  // The checksum is summed with its own field as eight spaces, as tar requires, and then written
  // over them.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put_number(h + 148, 8, sum);
  out.append(h, kBlock);
}

void append_padded(std::string& out, std::string_view data) {
  out += data;
  // Pads to the next multiple of 512. Example: 700 bytes get 324 zero bytes to reach 1024; 512
  // bytes get none.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

std::string zlib_text(const z_stream& z, int rc) {
  if (z.msg != nullptr) return z.msg;
  return "zlib error " + std::to_string(rc);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_library().read_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_library().error_string(a);
  return s != nullptr ? s : "unknown tar error";
}

}  // namespace

std::string archive_digest(const std::vector<BackupEntry>& entries) {
  std::vector<const BackupEntry*> sorted;
  for (const auto& e : entries) {
    // The digest member is left out, so the stored digest does not cover itself.
    if (e.name != kDigestMember) sorted.push_back(&e);
  }
  // Stable: among equal names the first member stays first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BackupEntry* a, const BackupEntry* b) { return a->name < b->name; });
  std::string lines;
  const std::string* previous = nullptr;
  for (const BackupEntry* e : sorted) {
    // After the stable sort, a repeated name is skipped, keeping the member that came first in the
    // input.
    if (previous != nullptr && *previous == e->name) continue;
    previous = &e->name;
    lines += e->name;
    lines += '\0';
    lines += sha256_hex(e->bytes);
    lines += '\n';
  }
  return sha256_hex(lines);
}

int64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Clock readings before the epoch become 0.
  return std::max<int64_t>(s.count(), 0);
}

std::string build_tar(const std::vector<BackupEntry>& entries, const SecondsClock& clock) {
  std::string out;
  size_t total = 2 * kBlock;
  // Reserve estimate: up to three header or padding blocks per member, plus its name (the L
  // entry's content) and its bytes.
  for (const auto& e : entries) total += 3 * kBlock + e.bytes.size() + e.name.size();
  out.reserve(total);
  for (const auto& e : entries) {
    // Empty names and names containing NUL are refused before any header is written for them.
    if (e.name.empty() || e.name.find('\0') != std::string::npos) {
      throw types::Error("append archive entry " + e.name,
                         std::make_exception_ptr(types::Error("name cannot be stored in a tar header")));
    }
    // The clock is read once per member, so its L entry and its own header carry the same time.
    int64_t mtime = clock();
    if (e.name.size() > kNameField) {
      // The L entry's content is the full name plus its terminating NUL, and its size counts that
      // NUL.
      std::string long_name = e.name + '\0';
      append_header(out, "././@LongLink", long_name.size(), mtime, 'L');
      append_padded(out, long_name);
    }
    append_header(out, cut_at_char_boundary(e.name, kNameField), e.bytes.size(), mtime, '\0');
    append_padded(out, e.bytes);
  }
  out.append(2 * kBlock, '\0');
  return out;
}

std::string gzip_compress(std::string_view data) {
  z_stream z{};
  // A negative window size gives raw deflate with no zlib wrapper; the gzip header and trailer are
  // written by hand.
  int rc = deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw types::Error(zlib_text(z, rc));
  // Magic 1f 8b, method 8 (deflate), no flags, time 0, no extra flags and OS 255 (unknown).
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t header = out.size();
  // The output is sized by deflateBound up front, so compression never needs to grow the buffer.
  out.resize(header + deflateBound(&z, data.size()));
  auto* base = reinterpret_cast<Bytef*>(out.data() + header);
  z.next_out = base;
  // Counters of one call are 32 bits: feed and drain in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  size_t fed = 0;
  do {
    if (z.avail_in == 0 && fed < data.size()) {
      size_t slice = std::min(data.size() - fed, kSlice);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(slice);
      fed += slice;
    }
    size_t room = out.size() - header - static_cast<size_t>(z.next_out - base);
    z.avail_out = static_cast<uInt>(std::min(room, kSlice));
    // Z_FINISH is requested only once all input has been handed in; the loop ends at Z_STREAM_END
    // or at any other code, which throws below.
    rc = deflate(&z, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
  } while (rc == Z_OK);
  if (rc != Z_STREAM_END) {
    std::string why = zlib_text(z, rc);
    deflateEnd(&z);
    throw types::Error(why);
  }
  // The buffer is trimmed from the deflateBound estimate to the bytes actually written.
  out.resize(header + z.total_out);
  deflateEnd(&z);
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size());
  uint64_t isize = data.size();
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  // CRC-32 and length go in little-endian; only the low 32 bits of the length are kept, as the
  // gzip trailer holds.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((isize >> (8 * i)) & 0xff));
  return out;
}

std::string gzip_decompress(std::string_view gz) {
  z_stream z{};
  // Adding 16 makes inflate expect a gzip wrapper and check its trailer. Only the first stream is
  // read; input after it is ignored.
  int rc = inflateInit2(&z, 16 + MAX_WBITS);
  if (rc != Z_OK) throw types::Error(zlib_text(z, rc));
  std::string out;
  char buf[1 << 16];
  size_t fed = 0;
  rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < gz.size()) {
      size_t slice = std::min<size_t>(gz.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + fed));
      z.avail_in = static_cast<uInt>(slice);
      fed += slice;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // No progress with all input consumed means the stream was cut short.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == gz.size()) {
      inflateEnd(&z);
      throw types::Error("unexpected end of compressed stream");
    }
    // A Z_BUF_ERROR that still has input left is retried with a fresh output buffer; other codes,
    // such as a data or checksum error, throw.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string why = zlib_text(z, rc);
      inflateEnd(&z);
      throw types::Error(why);
    }
  }
  inflateEnd(&z);
  return out;
}

std::string build_tar_gz(const std::vector<BackupEntry>& entries, const SecondsClock& clock) {
  std::string tar = build_tar(entries, clock);
  return types::with_context("gzip compress tar", [&] { return gzip_compress(tar); });
}

std::vector<BackupEntry> read_tar(std::string_view tar, const std::function<void(const std::string&)>& check_path) {
  // Member names are UTF-8 (the writer above stores them so), and the reader
  // hands them over in the thread's locale: in the C locale a name outside
  // ASCII would come back with no path at all.
  Utf8Locale utf8;
  const ArchiveLibrary& lib = archive_library();
  std::unique_ptr<archive, ArchiveFree> a(lib.read_new());
  // A null handle from read_new is reported as out of memory.
  if (!a) throw types::Error("read tar entry", std::make_exception_ptr(types::Error("out of memory")));
  lib.read_support_format_tar(a.get());
  if (lib.read_open_memory(a.get(), tar.data(), tar.size()) != ARCHIVE_OK) {
    throw types::Error("read tar entry", std::make_exception_ptr(types::Error(archive_text(a.get()))));
  }
  std::vector<BackupEntry> out;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = lib.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are tolerated; only codes below ARCHIVE_WARN stop the read.
    if (rc < ARCHIVE_WARN) {
      throw types::Error("read tar entry", std::make_exception_ptr(types::Error(archive_text(a.get()))));
    }
    const char* raw_path = lib.entry_pathname(entry);
    if (raw_path == nullptr) {
      throw types::Error("tar entry path", std::make_exception_ptr(types::Error("entry has no path")));
    }
    // Invalid UTF-8 in the path is replaced, and check_path may throw before any data of the
    // member is read.
    BackupEntry member{types::lossy_utf8(raw_path), {}};
    check_path(member.name);
    char buf[1 << 16];
    for (;;) {
      la_ssize_t n = lib.read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        throw types::Error("read tar entry data", std::make_exception_ptr(types::Error(archive_text(a.get()))));
      }
      if (n == 0) break;
      // Our archives hold every byte they give back; a member said to hold
      // more than the whole archive (a sparse entry of holes) is refused
      // before it can take all memory.
      if (member.bytes.size() + static_cast<size_t>(n) > tar.size()) {
        throw types::Error("read tar entry data",
                           std::make_exception_ptr(types::Error("member holds more bytes than the archive")));
      }
      member.bytes.append(buf, static_cast<size_t>(n));
    }
    // Members keep archive order, and duplicate names are all kept.
    out.push_back(std::move(member));
  }
  return out;
}

}  // namespace kestrune::backup
