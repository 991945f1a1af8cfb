// Fills the one tool registry with the built-in agent tools, group by group. It runs at
// start-up and again when the chat service is made; the second run replaces every tool
// with a fresh one, and a replaced tool frees the services it held, since each group's
// tools are the only owners of their services.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "database/service.h"
#include "database/sqlite.h"
#include "orvane/tool_registry.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::orvane::tools::builtin {

// One function per group, in the order they run. Tests replace some to fail.
struct BuiltinGroups {
  using Group = std::function<base::Status(ToolRegistry&)>;
  using DatabaseGroup = std::function<base::Status(ToolRegistry&, std::shared_ptr<database::Pool>)>;
  Group web{}, local_system{}, image_designer{}, code_interpreter{}, calculator{};
  Group office_word{}, office_excel{}, office_powerpoint{};
  Group postgres{}, mysql{};  // their failure is logged and the run goes on
  DatabaseGroup image_describe{}, video_describe{};  // only with a database
};

// The groups of the program; the web and image-designer groups read their endpoints and
// keys from `settings`, which the registry's maker passes (the application its context's;
// null: none, so no search keys and no placeholder origin).
BuiltinGroups DefaultBuiltinGroups(std::shared_ptr<const pelto::builtin::Settings> settings);

// Runs `groups` into `registry`: the first failure of a group other than PostgreSQL and
// MySQL is returned, and no later group runs. A null `db` skips the describe tools.
base::Status RegisterAllWithGroups(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                                   const BuiltinGroups& groups);

// The program's registration: the 35 built-in tools (33 without a database).
base::Status RegisterAllWithDB(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                               std::shared_ptr<const pelto::builtin::Settings> settings);

// RegisterAllWithDB over the service's shared handle, in the form the chat service takes
// its registration (services::RegisterBuiltinTools).
base::Status RegisterAllWithDatabase(ToolRegistry& registry, database::Service& db,
                                     std::shared_ptr<const pelto::builtin::Settings> settings);

}  // namespace pelto::orvane::tools::builtin
