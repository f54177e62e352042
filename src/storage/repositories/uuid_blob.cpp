/*
 * Turns a 16-byte column value back into a Uuid, and fails with a decode error naming the column
 * for any other value.
 */
#include "storage/repositories/uuid_blob.h"

#include <algorithm>
#include <string>

namespace kestrune::storage {

Uuid read_uuid(const Statement& st, int col) {
  // get_blob refuses NULL and the numeric classes with the column's name.
  Blob bytes = st.get_blob(col);
  // A UUID stored in its 36-character text form fails here with "found 36 bytes".
  if (bytes.size() != Uuid{}.size()) {
    throw DbError::column_decode(col, st.column_name(col),
                                 "expected a UUID of 16 bytes, found " + std::to_string(bytes.size()) + " bytes");
  }
  Uuid out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::optional<Uuid> read_optional_uuid(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return read_uuid(st, col);
}

}  // namespace kestrune::storage
