// The strict JSON reader, the stored content-block text and the blocks of
// API and ACP bodies. A reader may refuse the text with its own error;
// anything else is a fault, and so is a value that does not read back the
// same after writing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acp/content_block.h"
#include "fuzz_check.h"
#include "types/content_block.h"
#include "types/json.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    types::Json v = types::parse_json(text);
    std::string written = types::to_json_text(v);
    fuzz_check(types::parse_json(written) == v, "JSON does not read back after writing");
    try {
      (void)types::content_block_from_json(v);
    } catch (const types::JsonError&) {
    }
    try {
      (void)acp::read_acp_content_blocks(v);
    } catch (const acp::AcpReadError&) {
    }
  } catch (const types::JsonError&) {
  }
  try {
    (void)types::parse_json(text, {.max_depth = 8, .duplicates = types::DuplicateKeys::Reject});
  } catch (const types::JsonError&) {
  }
  try {
    auto blocks = types::decode_content_blocks(text);
    if (types::unstorable_reason(blocks).empty()) {
      fuzz_check(types::decode_content_blocks(types::encode_content_blocks(blocks)) == blocks,
                 "content blocks do not read back after encoding");
    }
  } catch (const types::JsonError&) {
  }
  return 0;
}
