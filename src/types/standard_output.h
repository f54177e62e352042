// The process's standard output (descriptor 1), written by one writer.
//
// Every text a command prints goes through `write_standard_output`. The
// first write that fails is remembered (its errno) and later texts are
// dropped, so a command goes on to its end and the program decides its exit
// status there, from `finish_standard_output`: whatever printed, a lost
// write is never a success. Safe to call from any thread; each call's text
// is written whole before another call's begins.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::types {

// Writes all of `text` to descriptor 1, retrying short writes and
// interruptions and waiting while a non-blocking descriptor is full.
// Returns false, writing nothing, once any write has failed.
bool write_standard_output(std::string_view text);

// Records the failure of a writer that writes descriptor 1 on its own (an
// asynchronous stream over a copy of it); the first failure is kept.
void record_standard_output_failure(int os_error);

// Says that descriptor 1 was closed when the process started (the null
// device now stands in its place, so later files never land on it). From
// then on a write of any text fails as a write to a closed descriptor does:
// EBADF is recorded and the text dropped. A command that writes nothing is
// unaffected.
void mark_standard_output_closed_at_start();

// For a writer over a copy of descriptor 1: records EBADF and returns true
// when standard output was closed at start and `bytes` is not empty, so the
// writer fails its write as write_standard_output would.
bool standard_output_write_refused(size_t bytes);

// Closes descriptor 1, checking the close (a file system may report a
// delayed write error only there), and puts the null device in its place
// so nothing later lands in another file; later texts are dropped. Returns
// the errno of the first failure, a write's or the close's, or 0.
int finish_standard_output();

}  // namespace kestrune::types
