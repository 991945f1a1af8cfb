// The local file-system service's methods for the page, under
// "pelto/localfs.Service.<Method>".
#pragma once

#include "binder/binder.h"
#include "localfs/service.h"

namespace pelto::localfs {

inline constexpr const char* kServiceName = "pelto/localfs.Service";

// `service` must outlive the binder's calls.
void BindService(binder::Binder& binder, Service* service);

}  // namespace pelto::localfs
