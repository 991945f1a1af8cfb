/*
 * Converts typed provider data to and from JSON, picking the decoder for an envelope by its "type"
 * string from one process-wide table. A decoder must be registered before data of its type is
 * read, since an unknown type is an error. Reading from text or from a map ends in
 * DecodeProviderData, and a map fails as a whole at its first bad entry. Encoding does not use the
 * table: each record writes its own JSON.
 */
#include "orvane/provider_data.h"

#include <mutex>
#include <shared_mutex>

namespace pelto::orvane {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, UnmarshalFunc, std::less<>> decoders;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

// Registering a key again replaces its earlier decoder. The exclusive lock keeps lookups out
// meanwhile.
void RegisterProviderType(std::string key, UnmarshalFunc fn) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.decoders[std::move(key)] = std::move(fn);
}

Result<std::shared_ptr<ProviderOptionsData>> DecodeProviderData(const Json& envelope) {
  if (!envelope.is_object()) return Fail(base::JsonTypeError(envelope, "", "object"));
  std::string type;
  if (auto it = envelope.find("type"); it != envelope.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(base::JsonTypeError(*it, "type", "string"));
    type = it->get<std::string>();
  }
  // The decoder is copied out so that it runs after the lock is released; it may then decode
  // nested data or register a type without deadlocking.
  UnmarshalFunc fn;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.decoders.find(type);
    if (it == r.decoders.end()) return Fail(Errorf("unknown provider data type: {}", type));
    fn = it->second;
  }
  auto data = envelope.find("data");
  // A missing "data" reaches the decoder as the text null, so each decoder has to cope with that.
  std::string raw = data == envelope.end() ? "null" : base::Dump(*data);
  return fn(raw);
}

Result<std::shared_ptr<ProviderOptionsData>> UnmarshalProviderData(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  return DecodeProviderData(j);
}

namespace {

Result<ProviderOptions> UnmarshalRawMap(const std::map<std::string, std::string>& raw) {
  ProviderOptions out;
  for (const auto& [name, text] : raw) {
    auto rec = UnmarshalProviderData(text);
    if (!rec) return Fail(Errorf("failed to unmarshal provider data for {}: {}", name, rec.error()));
    out[name] = std::move(*rec);
  }
  return out;
}

}  // namespace

Result<ProviderOptions> UnmarshalProviderOptions(const std::map<std::string, std::string>& raw) {
  return UnmarshalRawMap(raw);
}
Result<ProviderMetadata> UnmarshalProviderMetadata(const std::map<std::string, std::string>& raw) {
  return UnmarshalRawMap(raw);
}

Result<ProviderOptions> DecodeProviderDataMap(const Json& object) {
  ProviderOptions out;
  // Null counts as an empty map, not as an error.
  if (object.is_null()) return out;
  if (!object.is_object()) return Fail(base::JsonTypeError(object, "", "object"));
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto rec = DecodeProviderData(it.value());
    if (!rec) return Fail(Errorf("failed to unmarshal provider data for {}: {}", it.key(), rec.error()));
    out[it.key()] = std::move(*rec);
  }
  return out;
}

Result<Json> EncodeProviderDataMap(const ProviderOptions& map) {
  Json out = Json::object();
  for (const auto& [name, rec] : map) {
    // A null record keeps its name in the output, with JSON null as the value.
    if (!rec) {
      out[name] = nullptr;
      continue;
    }
    PELTO_ASSIGN_OR_RETURN(std::string text, rec->MarshalJSON());
    // The record's text is parsed again so that it nests as JSON instead of as a quoted string.
    auto j = base::ParseJson(text);
    if (!j) return Fail(Errorf("failed to marshal provider data for {}: {}", name, j.error()));
    out[name] = std::move(*j);
  }
  return out;
}

}  // namespace pelto::orvane
