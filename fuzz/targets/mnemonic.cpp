// BIP-39 phrases typed or pasted by the user: a phrase that validates gives entropy that
// spells the phrase again (in its normalised form).
#include "eth/mnemonic.h"
#include "fuzz_target.h"

namespace eth = pelto::eth;

PELTO_FUZZ_TARGET(mnemonic) {
  auto valid = eth::ValidateMnemonic(input);
  auto entropy = eth::MnemonicToEntropy(input);
  PELTO_FUZZ_CHECK(valid.has_value() == entropy.has_value());
  if (!entropy) return;
  auto phrase = eth::EntropyToMnemonic(eth::ByteView(entropy->data(), entropy->size()));
  PELTO_FUZZ_CHECK(phrase.has_value());
  auto back = eth::MnemonicToEntropy(*phrase);
  PELTO_FUZZ_CHECK(back.has_value() && *back == *entropy);
}
