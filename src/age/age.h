// The age file format, version 1, binary (unarmoured) form, with X25519
// recipients: encryption to a list of public keys and decryption with a
// list of identities. Passphrase (scrypt) files are recognised, not opened.
//
// File: "age-encryption.org/v1", one stanza per recipient ("-> X25519
// <ephemeral share>" and the wrapped file key), "--- <header MAC>", then a
// 16-byte nonce and the payload in 64 KiB ChaCha20-Poly1305 chunks whose
// nonce carries a big-endian counter and a last-chunk flag.
//
// All functions are safe to call from any thread. Error texts never hold
// key bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace kestrune::age {

class AgeError : public types::Error {
 public:
  using Error::Error;
  types::Diag diagnostic() const override;
};

struct X25519Recipient {
  std::array<uint8_t, 32> public_key{};
  bool operator==(const X25519Recipient&) const = default;
};

struct X25519Identity {
  std::array<uint8_t, 32> secret_key{};
  X25519Recipient recipient() const;
};

// "age1..." in either uniform case. Throws AgeError with the reason
// "invalid Bech32 encoding", "incorrect HRP" or "incorrect pubkey length".
X25519Recipient parse_recipient(std::string_view text);
// "AGE-SECRET-KEY-1..." in either uniform case. Throws AgeError with the
// reason "invalid Bech32 encoding", "incorrect HRP" or "incorrect identity
// length"; the text itself is never part of the error.
X25519Identity parse_identity(std::string_view text);

std::string format_recipient(const X25519Recipient& r);  // lower case
std::string format_identity(const X25519Identity& id);   // upper case
X25519Identity generate_identity();

// One age file holding `plaintext`, with one X25519 stanza per recipient in
// the given order. Throws AgeError (no recipients, a low-order key, a
// failure of the cipher library).
std::string encrypt(std::string_view plaintext, const std::vector<X25519Recipient>& recipients);

// Opening a file in two steps, so a caller can tell a header it cannot
// read from keys that do not match.
class Decryptor {
 public:
  // Reads the header. Throws AgeError when it is not a well-formed age v1
  // header. The bytes must outlive the Decryptor.
  explicit Decryptor(std::string_view file);

  // A passphrase (scrypt) stanza is present.
  bool has_passphrase_stanza() const { return has_scrypt_; }

  // Finds the file key with one of the identities and checks the header
  // MAC. Throws AgeError "no identity matched any of the recipients" or
  // "header MAC mismatch".
  void unlock(const std::vector<X25519Identity>& identities);

  // The whole plaintext. REQUIRES: unlock() succeeded. Throws AgeError when
  // a chunk fails authentication or the payload is cut short.
  std::string read_all() const;

 private:
  struct Stanza {
    std::string type;
    std::vector<std::string> args;
    std::string body;
  };
  std::string_view file_;
  std::string_view header_for_mac_;  // up to and including "---"
  std::string mac_;
  size_t payload_at_ = 0;
  std::vector<Stanza> stanzas_;
  bool has_scrypt_ = false;
  std::array<uint8_t, 16> file_key_{};
  bool unlocked_ = false;
};

}  // namespace kestrune::age
