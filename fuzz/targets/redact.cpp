// Crash-report redaction: whatever a report holds, redaction answers within the limits.
// (It is a scrubber of shapes, not a parser: a text redacted twice may differ from the
// first pass where a marker now stands next to a name, so no stronger property holds
// for every input; the unit tests pin the forms that matter.)
#include "base/json.h"
#include "crashreport/redact.h"
#include "fuzz_target.h"

namespace cr = pelto::crashreport;

PELTO_FUZZ_TARGET(redact) {
  (void)cr::RedactSecrets(input);
  (void)cr::IsSecretName(input);
  if (auto parsed = pelto::base::ParseJson(input)) {
    auto redacted = cr::RedactJson(*parsed);
    (void)pelto::base::Dump(redacted);
  }
}
