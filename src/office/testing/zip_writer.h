// Test support: builds zip containers in memory, so tests can state a whole Office
// package as a list of part names and texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelto::office::testing {

struct Entry {
  std::string name;
  std::string bytes;
};

// A zip holding the entries in order, deflated.
std::string Zip(const std::vector<Entry>& entries);

// Writes bytes to a file; aborts the test binary when that fails.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace pelto::office::testing
