// The settings file: any JSON text the user left there is read without a crash, and
// every getter answers from it.
#include "base/json.h"
#include "builtin/settings.h"
#include "fuzz_target.h"

namespace builtin = pelto::builtin;

PELTO_FUZZ_TARGET(settings) {
  auto parsed = pelto::base::ParseJson(input);
  if (!parsed) return;
  auto settings = builtin::Settings::FromJson(*parsed, {{"PELTO_CHAIN_RPC_URL", "http://127.0.0.1:8545"}});
  for (const std::string_view key : {builtin::keys::kOpenRouterApiKeys, builtin::keys::kTreasuryAddresses,
                                     builtin::keys::kChainRpcUrl, builtin::keys::kModelHubDomain,
                                     builtin::keys::kLlamaCppReleaseDigests}) {
    (void)settings.Get(key);
    (void)settings.GetList(key);
  }
}
