// The statement generator's analysis: the schema as SQLite reports it, the named
// statements of a statement file, and for each statement its parameters (which column
// each "?" stands for) and result columns (where each comes from).
//
// Every statement is prepared against the schema in the given database, so the engine
// has checked it before any code is emitted.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/sqlgen/model.h"

namespace pelto::database::sqlgen {

// Runs the schema script on `db` and reads back every table.
base::Result<Schema> LoadSchema(sqlite3* db, const std::string& script);

// The named statements of one file ("-- name: X :one" lines and "-- @" annotations).
// `file` is the statement file's stem; failures name it.
base::Result<std::vector<Statement>> ParseStatements(std::string_view text, const std::string& file);

// Fills the parameters, results and model record of `st`.
base::Status Analyze(sqlite3* db, const Schema& schema, Statement& st);

}  // namespace pelto::database::sqlgen
