// The machine id (the operating system's id of this installation) and the protected id:
// HMAC-SHA-256 keyed by the machine id over an application id, as 64 lower-case hex
// digits, stable for one machine and one application id.
//
// Nothing is cached: every call reads the source again. No shared state; safe from any
// thread as long as the source is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::machineid {

// Where the machine id comes from: its text, or the reason it cannot be read.
using Source = std::function<base::Result<std::string>()>;

// The first of `files` that holds a non-blank id, trimmed; otherwise the reason the last
// one failed ("open <path>: <reason>" or "<path> is empty").
base::Result<std::string> ReadFirstFile(const std::vector<std::string>& files);
// /etc/machine-id, then /var/lib/dbus/machine-id.
Source SystemSource();

// "machineid: %v" around the source's error.
base::Result<std::string> ID(const Source& source = SystemSource());
// "machineid: %v" around ID's error, so the text starts with "machineid: " twice.
base::Result<std::string> ProtectedID(std::string_view app_id, const Source& source = SystemSource());

// The page's face of both.
class Service {
 public:
  Service();
  explicit Service(Source source);
  base::Result<std::string> GetID() const;
  base::Result<std::string> GetProtectedID(const std::string& appID) const;

 private:
  Source source_;
};

}  // namespace pelto::machineid
