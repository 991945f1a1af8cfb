/*
 * Lists the page's methods by binding the services to a fresh binder, formats the list as Markdown
 * and puts it into a document. An empty context is enough, since absent services are bound as
 * unavailable. The agent services are bound last, which fixes the row numbers.
 */
#include "main/internal/methods.h"

#include "main/internal/startup.h"

namespace pelto::main {

std::vector<binder::MethodInfo> BoundMethods() {
  app::Context ctx;
  Desktop d;
  binder::Binder binder;
  for (auto& s : BuildServiceList(ctx, d, AbsentServices::kBindUnavailable)) {
    if (s.bind) s.bind(binder);
  }
  for (auto& s : BuildAgentServiceList(ctx, d, nullptr)) {
    if (s.bind) s.bind(binder);
  }
  return binder.Methods();
}

std::string MethodTable(const std::vector<binder::MethodInfo>& methods) {
  std::string out = "| # | Method | Number | Hex | Arguments |\n|---|---|---|---|---|\n";
  int n = 0;
  for (const auto& m : methods) {
    out += fmt::format("| {} | `{}` | {} | 0x{:08x} | {} |\n", ++n, m.name, m.id, m.id, m.arity);
  }
  return out;
}

base::Result<std::string> ReplaceMethodTable(std::string_view doc, std::string_view table) {
  auto begin = doc.find(kMethodsBegin);
  auto end = doc.find(kMethodsEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return base::Fail("the document has no method-list markers");
  }
  // Both markers are kept, so the result can be processed again and the same table gives the same
  // text.
  std::string out(doc.substr(0, begin + kMethodsBegin.size()));
  out += "\n";
  out += table;
  out += doc.substr(end);
  return out;
}

}  // namespace pelto::main
