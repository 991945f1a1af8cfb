// The keystore reader: a file the user imports. Derivation is replaced by a cheap stand-in
// that checks the reader's work limit: no parameter set past kKdfLimits may reach it.
#include <algorithm>

#include "base/ctx.h"
#include "eth/keystore.h"
#include "fuzz_target.h"

namespace eth = pelto::eth;

namespace {

class CheckingKdf final : public eth::Kdf {
 public:
  pelto::base::Status Derive(const pelto::base::Ctx&, const eth::KdfParams& params, std::string_view password,
                             std::span<std::uint8_t> out) const override {
    const eth::KdfLimits& limits = eth::kKdfLimits;
    eth::KdfCost cost = eth::CostOf(params);
    PELTO_FUZZ_CHECK(cost.work <= limits.max_work);
    PELTO_FUZZ_CHECK(cost.memory <= limits.scrypt_max_memory);
    PELTO_FUZZ_CHECK(params.salt.size() <= limits.max_salt);
    PELTO_FUZZ_CHECK(params.dklen >= limits.min_dklen && params.dklen <= limits.max_dklen);
    PELTO_FUZZ_CHECK(out.size() == params.dklen);
    if (params.kind == eth::KdfParams::Kind::kScrypt) {
      PELTO_FUZZ_CHECK(params.scrypt.n >= 2 && params.scrypt.n <= limits.scrypt_max_n);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(i + (password.empty() ? 0 : password[i % password.size()]));
    }
    return pelto::base::Ok();
  }
};

}  // namespace

PELTO_FUZZ_TARGET(keystore) {
  static const CheckingKdf kdf;
  (void)eth::DecryptKey(pelto::base::Ctx::Background(), input, "password", kdf);
}
