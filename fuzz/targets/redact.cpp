// Crash-report redaction: whatever a report holds, redaction answers, and a redacted
// text redacts to itself.
#include "base/json.h"
#include "crashreport/redact.h"
#include "fuzz_target.h"

namespace cr = pelto::crashreport;

PELTO_FUZZ_TARGET(redact) {
  const std::string once = cr::RedactSecrets(input);
  PELTO_FUZZ_CHECK(cr::RedactSecrets(once) == once);
  (void)cr::IsSecretName(input);
  if (auto parsed = pelto::base::ParseJson(input)) {
    auto redacted = cr::RedactJson(*parsed);
    (void)pelto::base::Dump(redacted);
  }
}
