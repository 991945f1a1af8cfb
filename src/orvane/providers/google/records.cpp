/*
 * Registers the Google option and reasoning records, so that JSON holding them can be decoded.
 */
#include "orvane/providers/google/records.h"

namespace pelto::orvane::providers::google {

void RegisterProviderTypes() {
  RegisterProviderRecord<ProviderOptions>();
  RegisterProviderRecord<ReasoningMetadata>();
}

}  // namespace pelto::orvane::providers::google
