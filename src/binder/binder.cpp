/*
 * Keeps the table of page methods and runs calls against it. Registrations, raw or typed, end in
 * RegisterStreamed, which files the handler under the hash of its name. Calls end in CallInto,
 * which looks the entry up, checks the argument list, runs the handler and settles what stays in
 * the caller's buffer. One reader-writer lock guards the table; it is held for lookups and
 * updates, not while a handler runs.
 */
#include "binder/binder.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"

namespace pelto::binder {

// Entries are const and shared: re-registering a name swaps in a new entry, and a call already
// running keeps the old one alive.
struct Binder::Table {
  struct Entry {
    std::string name;
    int arity;
    StreamHandler handler;
  };
  base::SharedMutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<const Table::Entry>> by_id PELTO_GUARDED_BY(mu);
  // Each number once, at the place of its first registration.
  std::vector<std::uint32_t> order PELTO_GUARDED_BY(mu);
  // May hold numbers that have no entry in by_id yet.
  std::unordered_set<std::uint32_t> non_blocking PELTO_GUARDED_BY(mu);
};

Binder::Binder() : table_(std::make_unique<Table>()) {}
Binder::~Binder() = default;

// Adapts a handler that builds a tree: its result is written out in one go, so a failure leaves
// the writer untouched.
void Binder::Register(std::string qualified_name, int arity, Handler handler) {
  RegisterStreamed(std::move(qualified_name), arity,
                   [handler = std::move(handler)](const base::Ctx& ctx, const Json& args, base::JsonWriter& w) -> base::Status {
                     PELTO_ASSIGN_OR_RETURN(Json result, handler(ctx, args));
                     w.Value(result);
                     return base::Ok();
                   });
}

void Binder::RegisterStreamed(std::string qualified_name, int arity, StreamHandler handler) {
  std::uint32_t id = MethodId(qualified_name);
  base::WriterLock lock(table_->mu);
  auto it = table_->by_id.find(id);
  // Calls carry only the number, so two names sharing one could not be told apart; the same name
  // passes and is replaced below.
  if (it != table_->by_id.end() && it->second->name != qualified_name) {
    std::fprintf(stderr, "method number collision: %s and %s\n", it->second->name.c_str(), qualified_name.c_str());
    std::abort();
  }
  if (it == table_->by_id.end()) table_->order.push_back(id);
  table_->by_id[id] = std::make_shared<const Table::Entry>(
      Table::Entry{.name = std::move(qualified_name), .arity = arity, .handler = std::move(handler)});
}

base::Status Binder::CallInto(const base::Ctx& ctx, std::uint32_t id, const Json& args, std::string& out) const {
  // The pointer is copied out under the lock and used after its release, so a slow handler holds
  // up no registration.
  std::shared_ptr<const Table::Entry> entry;
  {
    base::ReaderLock lock(table_->mu);
    auto it = table_->by_id.find(id);
    if (it != table_->by_id.end()) entry = it->second;
  }
  if (!entry) return base::Fail(base::Error::Wrap(fmt::format("unknown method {}", id), base::Error(kErrUnknownMethod)));
  static const Json kNoArgs = Json::array();
  // Null counts as an empty list: a method of arity 0 runs, one of arity 2 reports "received 0
  // arguments".
  const Json& list = args.is_null() ? kNoArgs : args;
  if (!list.is_array()) return base::Fail(fmt::format("arguments to method '{}' must be a list", entry->name));
  if (static_cast<int>(list.size()) != entry->arity) {
    return base::Fail(fmt::format("received {} arguments to method '{}', expected {}", list.size(), entry->name,
                                  entry->arity));
  }
  // A failure may come after part of the result was written; the caller's buffer must
  // not keep a half value.
  const std::size_t start = out.size();
  base::JsonWriter w(out);
  base::Status status = base::Ok();
  // A fault inside a service must not take the process down with the page's call.
  try {
    status = entry->handler(ctx, list, w);
  } catch (const std::exception& e) {
    status = base::Fail(fmt::format("method '{}' failed: {}", entry->name, e.what()));
  } catch (...) {
    status = base::Fail(fmt::format("method '{}' failed", entry->name));
  }
  if (!status) {
    // Reached by returned errors and by exceptions alike, since both have become a status by now.
    out.resize(start);
    return status;
  }
  // A handler that wrote nothing answered nothing: the page reads that as null.
  if (out.size() == start) out += "null";
  return base::Ok();
}

// Goes through the text and parses it back, so it shares CallInto's checks and error texts.
base::Result<Json> Binder::Call(const base::Ctx& ctx, std::uint32_t id, const Json& args) const {
  std::string text;
  PELTO_TRY(CallInto(ctx, id, args, text));
  return base::ParseJson(text);
}

base::Result<Json> Binder::CallByName(const base::Ctx& ctx, std::string_view name, const Json& args) const {
  return Call(ctx, MethodId(name), args);
}

void Binder::MarkNonBlocking(std::string_view qualified_name) {
  base::WriterLock lock(table_->mu);
  table_->non_blocking.insert(MethodId(qualified_name));
}

bool Binder::NonBlocking(std::uint32_t id) const {
  base::ReaderLock lock(table_->mu);
  return table_->non_blocking.contains(id);
}

bool Binder::Has(std::uint32_t id) const {
  base::ReaderLock lock(table_->mu);
  return table_->by_id.contains(id);
}

std::vector<MethodInfo> Binder::Methods() const {
  base::ReaderLock lock(table_->mu);
  std::vector<MethodInfo> out;
  out.reserve(table_->order.size());
  for (auto id : table_->order) {
    // The lookup finds an entry for each number in the order, as nothing here erases from by_id.
    const auto& e = table_->by_id.at(id);
    out.push_back({.name = e->name, .id = id, .arity = e->arity});
  }
  return out;
}

}  // namespace pelto::binder
