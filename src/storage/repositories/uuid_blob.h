// UUIDs kept as their 16 raw bytes.
//
// The HOTL tables, loops and incidents store the UUIDs the program
// generates as 16-byte BLOB values (in TEXT-declared columns) and bind them
// the same way in every statement, so equality tests and joins compare
// blobs. Bind a Uuid with Statement::bind (std::array<uint8_t, 16> binds as
// a BLOB); read it back with read_uuid. A UUID in its 36-character text form
// is another value: a lookup with it finds nothing, and reading one fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "storage/connection.h"

namespace kestrune::storage {

// The 16 octets in RFC 4122 order (types::random_uuid_bytes,
// types::uuid_to_string, types::parse_uuid work on the same array).
using Uuid = std::array<uint8_t, 16>;

// Reads column `col` as a UUID: a BLOB (or a TEXT) value of exactly 16
// bytes. NULL, another storage class or another length throws DbError
// ColumnDecode naming the column and the length found (StorageError
// Database once the pool maps it).
Uuid read_uuid(const Statement& st, int col);
// As read_uuid, with NULL read as nullopt.
std::optional<Uuid> read_optional_uuid(const Statement& st, int col);

}  // namespace kestrune::storage
