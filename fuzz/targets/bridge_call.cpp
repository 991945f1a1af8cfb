// The page's call as the bridge reads it: a request body {"id": n, "args": [...]} through
// the binder's argument decoding to a reply. Every reply is JSON or an error text. A small
// "id" picks one of the bound methods, so the fuzzer reaches each without guessing hashes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "binder/binder.h"
#include "fuzz_target.h"

namespace {

// Used both inside Outer and as a list element, so decoding meets a record within a record as well
// as an array of records.
struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<double> weights;
};
PELTO_JSON(Inner, PELTO_FIELD(name, "name"), PELTO_FIELD(count, "count"), PELTO_FIELD(weights, "weights"))

struct Outer {
  std::uint32_t id = 0;
  bool on = false;
  Inner inner{};
  std::map<std::string, int> tags;
  pelto::base::Bytes blob{};
};
PELTO_JSON(Outer, PELTO_FIELD(id, "id"), PELTO_FIELD(on, "on"), PELTO_FIELD(inner, "inner"),
           PELTO_FIELD(tags, "tags"), PELTO_FIELD(blob, "blob"))

const pelto::binder::Binder& Methods() {
  // Built on the first input and kept for the life of the process, so later inputs skip the
  // binding work.
  static const pelto::binder::Binder* binder = [] {
    auto* b = new pelto::binder::Binder();
    b->Bind("pelto/fuzz.F.Ints", [](int a, std::int64_t b, std::uint64_t c) { return a + b + static_cast<std::int64_t>(c % 7); });
    b->Bind("pelto/fuzz.F.Text", [](std::string s, std::optional<std::string> t) { return s + t.value_or(""); });
    // Echoing the record makes one call decode and then encode each field of Outer, the nested
    // Inner included.
    b->Bind("pelto/fuzz.F.Record", [](Outer o) { return o; });
    b->Bind("pelto/fuzz.F.Lists", [](std::vector<Inner> v, std::map<std::string, std::vector<int>> m) {
      return static_cast<std::int64_t>(v.size() + m.size());
    });
    // A false third argument makes the method itself fail, which reaches the error path after the
    // arguments have decoded.
    b->Bind("pelto/fuzz.F.Ctx", [](const pelto::base::Ctx& ctx, double d, bool f) -> pelto::base::Result<double> {
      if (ctx.done() || !f) return pelto::base::Fail("refused");
      return d;
    });
    b->Bind("pelto/fuzz.F.Json", [](pelto::base::Json j) { return j; });
    return b;
  }();
  return *binder;
}

}  // namespace

PELTO_FUZZ_TARGET(bridge_call) {
  const auto& binder = Methods();
  auto body = pelto::base::ParseJson(input);
  if (!body || !body->is_object()) return;
  auto id_it = body->find("id");
  // The range test must come before the cast: 4294967296 would otherwise wrap to 0 and pick a
  // method.
  if (id_it == body->end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() > 0xffffffffu) return;
  auto id = static_cast<std::uint32_t>(id_it->get<std::uint64_t>());
  auto methods = binder.Methods();
  // An id below the method count is an index, replaced by that method's real id; a larger one goes
  // through as given, so unknown ids are tried too.
  if (id < methods.size()) id = pelto::binder::MethodId(methods[id].name);
  pelto::base::Json args = pelto::base::Json::array();
  // Missing or null args become an empty array; a value of another shape, such as a string,
  // reaches the binder unchanged.
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = *it;
  std::string out;
  auto called = binder.CallInto(pelto::base::Ctx::Background(), id, args, out);
  if (!called) {
    PELTO_FUZZ_CHECK(!called.error().message().empty());
    return;
  }
  PELTO_FUZZ_CHECK(pelto::base::ParseJson(out).has_value());
}
