// The targets linked into the replay test, by name (the corpus folder's name).
#pragma once

#include <map>
#include <string>

#include "fuzz_target.h"

namespace pelto::fuzz {
std::map<std::string, TargetFn>& Targets();
}  // namespace pelto::fuzz
