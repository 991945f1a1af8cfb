// Closing object schemas for the endpoints' strict JSON-schema output.
#pragma once

#include "base/json.h"

namespace pelto::orvane::providers::openai::internal {

// Every object schema without "additionalProperties" gets false, through "properties" and
// "items".
void CloseObjects(base::Json& schema);

}  // namespace pelto::orvane::providers::openai::internal
