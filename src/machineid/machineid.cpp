/*
 * Reads the machine id from a source and derives an application's id from it with HMAC. Service
 * holds a source and forwards to the free functions; ProtectedID gets its key through ID, so a
 * failed read returns before any HMAC work. Failures come back as results, including those the
 * crypto code throws.
 */
#include "machineid/machineid.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <botan/mac.h>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace pelto::machineid {

base::Result<std::string> ReadFirstFile(const std::vector<std::string>& files) {
  // Returned as it stands only when `files` is empty; otherwise each failure replaces it.
  base::Error last("no machine id source");
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // errno is read right after the failed open, before a later call can change it.
      last = base::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
      continue;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    auto id = base::TrimSpace(text);
    if (id.empty()) {
      last = base::Error(fmt::format("{} is empty", path));
      continue;
    }
    return std::string(id);
  }
  return base::Fail(last);
}

Source SystemSource() {
  return [] { return ReadFirstFile({"/etc/machine-id", "/var/lib/dbus/machine-id"}); };
}

base::Result<std::string> ID(const Source& source) {
  auto id = source();
  if (!id) return base::Fail(base::Errorf("machineid: {}", id.error()));
  return id;
}

base::Result<std::string> ProtectedID(std::string_view app_id, const Source& source) {
  auto id = ID(source);
  if (!id) return base::Fail(base::Errorf("machineid: {}", id.error()));
  // Botan reports an unavailable algorithm or a refused key by throwing; the caller gets an error
  // result instead.
  try {
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    mac->set_key(reinterpret_cast<const std::uint8_t*>(id->data()), id->size());
    mac->update(reinterpret_cast<const std::uint8_t*>(app_id.data()), app_id.size());
    auto sum = mac->final();
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("machineid: {}", e.what()));
  }
}

Service::Service() : source_(SystemSource()) {}
Service::Service(Source source) : source_(std::move(source)) {}

base::Result<std::string> Service::GetID() const { return ID(source_); }
base::Result<std::string> Service::GetProtectedID(const std::string& appID) const {
  return ProtectedID(appID, source_);
}

}  // namespace pelto::machineid
