// Byte streams as the protocol layers see them: a reading end and a writing
// end, each awaited on the runtime. Process pipes (process/process.h)
// implement them; message framings (jsonrpc/transport.h) consume them, so a
// protocol never knows whether its bytes travel over a pipe or a socket.
//
// One object is used by one coroutine at a time (one reader per reading end,
// one writer per writing end). Waits honour Asio per-operation cancellation
// and then throw boost::system::system_error(operation_aborted); other
// failures throw boost::system::system_error with the operating system's
// error.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "async/awaitable.h"

namespace kestrune::async {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buffer` (REQUIRES: not empty) and returns
  // how many; 0 means end of stream.
  virtual asio::awaitable<std::size_t> read_some(std::span<char> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `bytes`.
  virtual asio::awaitable<void> write_all(std::string bytes) = 0;
  // Closes the writing end, so the reader sees end of stream. Idempotent;
  // later writes fail.
  virtual void close() = 0;
};

}  // namespace kestrune::async
