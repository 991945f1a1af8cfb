// Provider records used by this module's tests.
#pragma once

#include "orvane/provider_data.h"

namespace pelto::orvane::test {

// Passing itself to ProviderRecord lets the base reach kProviderTypeKey of the concrete type at
// compile time.
struct TestOptions : ProviderRecord<TestOptions> {
  static constexpr std::string_view kProviderTypeKey = "test.options";
  std::string effort;
  int budget = 0;
};
PELTO_JSON(TestOptions, PELTO_FIELD(effort, "effort"), PELTO_FIELD(budget, "budget", base::kOmitEmpty))

struct TestMetadata : ProviderRecord<TestMetadata> {
  static constexpr std::string_view kProviderTypeKey = "test.metadata";
  std::string signature;
};
PELTO_JSON(TestMetadata, PELTO_FIELD(signature, "signature"))

inline void RegisterTestProviderTypes() {
  RegisterProviderRecord<TestOptions>();
  RegisterProviderRecord<TestMetadata>();
}

// The map key is "test", not the record's type key "test.options".
inline ProviderOptions Opts(std::string effort, int budget = 0) {
  auto o = std::make_shared<TestOptions>();
  o->effort = std::move(effort);
  o->budget = budget;
  return ProviderOptions{{"test", o}};
}

// Uses the same "test" key as Opts, so a test can give one provider both options and metadata.
inline ProviderMetadata Meta(std::string signature) {
  auto m = std::make_shared<TestMetadata>();
  m->signature = std::move(signature);
  return ProviderMetadata{{"test", m}};
}

}  // namespace pelto::orvane::test
