// The database's page bindings: the query set and the database service's multi-table
// operations, bound under their qualified names. Kept apart from the database itself
// so that the storage layer depends on nothing page-facing.
//
//   binding::RegisterQueries(binder, &svc->Queries());
//   binding::RegisterService(binder, svc.get());
//
// Both work with a null pointer: the methods are then bound as absent.
#pragma once

#include "binder/binder.h"
#include "database/generated/register.h"

namespace pelto::database {
class Service;
}

namespace pelto::database::binding {

using generated::RegisterQueries;

// Binds the multi-table operations and agent seeding as "pelto/database.Service.<Method>".
void RegisterService(binder::Binder& binder, Service* service);

}  // namespace pelto::database::binding
