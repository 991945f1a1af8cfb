/*
 * Registers the service's methods with the binder under their public names. Most are handed over
 * directly, while those returning an Outcome pass through an adapter that reduces it to either a
 * result or an error. The binder keeps the bare service pointer for later calls.
 */
#include "localfs/binding.h"

#include <string>

namespace pelto::localfs {

void BindService(binder::Binder& b, Service* s) {
  const std::string prefix = std::string(kServiceName) + ".";
  // Methods whose result record and error both exist answer the page with the error.
  auto bind_outcome = [&]<typename P, typename R>(const char* name,
                                                  Outcome<R> (Service::*method)(const base::Ctx&, const P&)) {
    // Captures by value, since both parameters are gone when a call arrives.
    b.Bind(prefix + name, [s, method](const base::Ctx& ctx, P params) -> base::Result<R> {
      return (s->*method)(ctx, params).ToResult();
    });
  };
  // A pointer to a const member function is a different type, which the adapter above cannot
  // deduce.
  auto bind_outcome_const = [&]<typename P, typename R>(const char* name,
                                                        Outcome<R> (Service::*method)(const base::Ctx&, const P&) const) {
    b.Bind(prefix + name, [s, method](const base::Ctx& ctx, P params) -> base::Result<R> {
      return (s->*method)(ctx, params).ToResult();
    });
  };
  b.Service(kServiceName, s)
      .Method("ListFiles", &Service::ListFiles)
      .Method("ReadFile", &Service::ReadFile)
      .Method("ReadFiles", &Service::ReadFiles);
  bind_outcome_const("WriteFile", &Service::WriteFile);
  bind_outcome_const("EditFile", &Service::EditFile);
  // The chain is reopened between adapter calls to keep the registration order, which the binding
  // test compares name by name.
  b.Service(kServiceName, s).Method("SearchFiles", &Service::SearchFiles).Method("MoveFiles", &Service::MoveFiles);
  bind_outcome_const("RenameFile", &Service::RenameFile);
  b.Service(kServiceName, s).Method("GrepContent", &Service::GrepContent).Method("GlobFiles", &Service::GlobFiles);
  bind_outcome("RunCommand", &Service::RunCommand);
  bind_outcome_const("GetCommandOutput", &Service::GetCommandOutput);
  bind_outcome("KillCommand", &Service::KillCommand);
  b.Service(kServiceName, s)
      .Method("OpenFile", &Service::OpenFile)
      .Method("OpenFolder", &Service::OpenFolder)
      .Method("OpenFileOrFolder", &Service::OpenFileOrFolder);
}

}  // namespace pelto::localfs
