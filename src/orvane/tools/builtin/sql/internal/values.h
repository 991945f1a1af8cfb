// How a server's column values become JSON (the table in docs/sql-tools.md): integers
// exact, floats in shortest form with NaN and infinities as null, exact decimals as
// text, booleans, dates and times in ISO 8601 text, JSON values embedded, PostgreSQL
// arrays as lists, bytes as text with invalid UTF-8 replaced when written.
#pragma once

#include <string_view>

#include "base/json.h"

namespace pelto::orvane::tools::builtin::sql {

// A non-null PostgreSQL value in text format, by its type's object id.
base::Json PostgresValue(unsigned type_oid, std::string_view text);

// The kinds of MySQL column the mapping tells apart.
enum class MySQLKind { kSigned, kUnsigned, kFloat, kDecimal, kBit, kDate, kDateTime, kJson, kText };

// A non-null MySQL value in the text protocol's form.
base::Json MySQLValue(MySQLKind kind, std::string_view text);

}  // namespace pelto::orvane::tools::builtin::sql
