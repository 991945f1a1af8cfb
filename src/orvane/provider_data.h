// Provider options and metadata: records that one provider understands and the
// framework carries around untouched.
//
// Each provider record implements ProviderOptionsData and is written in JSON as the
// envelope {"type": registration key, "data": record}. A process-wide registry maps the
// key back to a decoder, so that the readers of messages, calls and responses rebuild
// each record as its own type. Providers register their records through explicit
// functions called at start-up (and from test mains), never from static initialisers,
// which a static library would drop. The registry is safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace pelto::orvane {

using base::Json;

class ProviderOptionsData {
 public:
  virtual ~ProviderOptionsData() = default;
  // The record's envelope as JSON text.
  virtual base::Result<std::string> MarshalJSON() const = 0;
  // Marks a type as provider data; does nothing.
  virtual void Options() const {}
  // Reads the record's fields from the JSON text of the bare record (not the envelope).
  virtual base::Status UnmarshalJSON(std::string_view text) = 0;
};

// Provider name ("openai", "google", ...) to that provider's record. An absent map and
// an empty map mean the same. Records are shared, never changed after they are made.
using ProviderOptions = std::map<std::string, std::shared_ptr<ProviderOptionsData>>;
using ProviderMetadata = ProviderOptions;

using UnmarshalFunc = std::function<base::Result<std::shared_ptr<ProviderOptionsData>>(std::string_view)>;

// Stores `fn` under `key`, replacing an earlier registration.
void RegisterProviderType(std::string key, UnmarshalFunc fn);

// The envelope text of a record declared with PELTO_JSON: {"type": key, "data": fields}.
template <typename T>
base::Result<std::string> MarshalProviderType(std::string_view key, const T& record) {
  Json envelope = Json::object();
  envelope["type"] = std::string(key);
  envelope["data"] = base::ToJson(record);
  return base::Dump(envelope, {.escape_html = true});
}

// Reads the fields of a bare record (not the envelope) into `record`.
template <typename T>
base::Status UnmarshalProviderType(std::string_view text, T& record) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  if (j.is_null()) return base::Ok();
  return base::FromJson(j, record);
}

// A provider record declared with PELTO_JSON and written under Key:
//   struct GoogleOptions : ProviderRecord<GoogleOptions> { ... };  with
//   static constexpr std::string_view kProviderTypeKey = "google.options";
template <typename Self>
class ProviderRecord : public ProviderOptionsData {
 public:
  base::Result<std::string> MarshalJSON() const override {
    return MarshalProviderType(Self::kProviderTypeKey, static_cast<const Self&>(*this));
  }
  base::Status UnmarshalJSON(std::string_view text) override {
    return UnmarshalProviderType(text, static_cast<Self&>(*this));
  }
};

// Registers the decoder of a ProviderRecord type under its key.
template <typename T>
void RegisterProviderRecord() {
  RegisterProviderType(std::string(T::kProviderTypeKey),
                       [](std::string_view text) -> base::Result<std::shared_ptr<ProviderOptionsData>> {
                         auto record = std::make_shared<T>();
                         PELTO_TRY(record->UnmarshalJSON(text));
                         return std::shared_ptr<ProviderOptionsData>(std::move(record));
                       });
}

// Reads one envelope: "unknown provider data type: %s" for a key nobody registered.
base::Result<std::shared_ptr<ProviderOptionsData>> UnmarshalProviderData(std::string_view envelope);
base::Result<std::shared_ptr<ProviderOptionsData>> DecodeProviderData(const Json& envelope);

// Reads a map from provider name to envelope; the first failure gives
// "failed to unmarshal provider data for %s: %w".
base::Result<ProviderOptions> UnmarshalProviderOptions(const std::map<std::string, std::string>& raw);
base::Result<ProviderMetadata> UnmarshalProviderMetadata(const std::map<std::string, std::string>& raw);
// The same over a JSON object; a null or empty object gives an empty map.
base::Result<ProviderOptions> DecodeProviderDataMap(const Json& object);

// The JSON object from provider name (sorted) to each record's envelope.
base::Result<Json> EncodeProviderDataMap(const ProviderOptions& map);

// A typed view of a provider's entry: nullptr when absent or of another type.
template <typename T>
std::shared_ptr<T> ProviderEntry(const ProviderOptions& map, const std::string& provider) {
  auto it = map.find(provider);
  if (it == map.end()) return nullptr;
  return std::dynamic_pointer_cast<T>(it->second);
}

}  // namespace pelto::orvane
