// The text rules the SQL tools apply before a statement leaves the process: the
// identifier rule, the read-only tests of a query, the dangerous-command test, the row
// bound, the removal of the connection name from dotted table names, and the masking of
// literals in logged statements.
//
// The last three read the statement through a small lexer that knows each server's
// string literals, quoted identifiers, dollar quotes (PostgreSQL) and comments, so a
// word inside a literal or a comment never counts as SQL. All functions are pure and
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::orvane::tools::builtin::sql {

enum class Dialect { kPostgres, kMySQL };

// Ok for an empty text or one matching ^[A-Za-z_][A-Za-z0-9_]*$; otherwise
// "invalid identifier '<text>': must start with letter/underscore and contain only
// alphanumeric/underscore".
base::Status ValidateSQLIdent(std::string_view ident);

// The main statement after the leading common table expressions ("WITH a AS (...),
// b AS (...) SELECT ..." gives "SELECT ..."); the trimmed text itself when it does not
// begin with WITH or its expressions cannot be followed to their end.
std::string StripLeadingCTEs(std::string_view text);

// True when the upper-cased text holds one of the changing keywords (INSERT, UPDATE,
// DELETE, MERGE, DROP, ALTER, CREATE, TRUNCATE) followed by any white space, anywhere,
// literals included.
bool ContainsChangingKeyword(std::string_view upper);

// The confirmation test of execute, by plain substring search on the upper-cased
// command: DROP or TRUNCATE anywhere, or DELETE or UPDATE without WHERE.
bool IsDangerousCommand(std::string_view command);

// True when LIMIT stands in the statement as a keyword: a bare word outside literals,
// quoted identifiers and comments (so a column credit_limit does not count).
bool HasLimitKeyword(std::string_view sql, Dialect dialect);

// `sql` with " LIMIT <limit>" appended, or "\nLIMIT <limit>" when the text ends in a
// line comment that would swallow the clause. MySQL takes LIMIT only before a locking
// clause, so there the clause goes in front of a top-level FOR UPDATE, FOR SHARE or
// LOCK IN SHARE MODE.
std::string AppendLimit(std::string_view sql, std::int64_t limit, Dialect dialect);

// What a read-only transaction does not stop and a query must not do: write a server
// file or change the server's state beyond the call. The construct found, as the
// refusal names it ("INTO OUTFILE", "lo_export"), or nullopt. MySQL: INTO OUTFILE and
// INTO DUMPFILE. PostgreSQL: calls of lo_export, of the file functions of adminpack
// (pg_file_write and its kin), of dblink (which runs statements on another connection),
// and of the functions that signal other sessions or change the server (backends
// cancelled or terminated, configuration reloaded, log rotated, WAL switched, restore
// points, replication slots, statistics reset, promotion). Names are matched as words
// outside literals and comments, schema-qualified or not; a quoted name exactly.
std::optional<std::string> ReadOnlyViolation(std::string_view sql, Dialect dialect);

// `sql` with the connection name removed where it opens a dotted name
// ("prod_db.public.users" -> "public.users", "prod_db.users" -> "users"): the tools'
// callers name tables through the attached catalog, the server does not know it. A bare
// name matches in any letter case, a quoted one exactly.
std::string StripConnectionQualifier(std::string_view sql, std::string_view connection, Dialect dialect);

// `sql` with every string literal replaced by '***', for the log: a command such as
// ALTER USER ... PASSWORD '...' must not leave its secret there.
std::string MaskLiterals(std::string_view sql, Dialect dialect);

}  // namespace pelto::orvane::tools::builtin::sql
