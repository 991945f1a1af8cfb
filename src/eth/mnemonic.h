// BIP-39 mnemonics over the English word list, and the seeds made from them.
//
// A mnemonic is 12, 15, 18, 21 or 24 words for 128 to 256 bits of entropy plus a checksum of
// entropy bits / 32 bits. Validation splits on ASCII whitespace and checks the word count,
// that every word is on the list and the checksum; errors name a word's position, never the
// word (a mnemonic is a secret).
//
// The seed is PBKDF2-HMAC-SHA-512, 2048 rounds, 64 bytes, of the mnemonic with the salt
// "mnemonic" + passphrase, both NFKD-normalised first (ASCII text is left as it is). The
// mnemonic text is otherwise used exactly as given: its spaces are not cleaned up, and it is
// not validated (callers validate first where they must).
//
// Thread-safe; seeds and entropy are returned in buffers that are wiped when freed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eth/keys.h"

namespace pelto::eth {

// The 2048 words, in order.
const std::vector<std::string_view>& EnglishWordList();

// A new mnemonic of `words` words from the system's random source.
base::Result<std::string> NewMnemonic(int words = 12);
// 16, 20, 24, 28 or 32 bytes of entropy.
base::Result<std::string> EntropyToMnemonic(ByteView entropy);
// Validates, and returns the entropy.
base::Result<SecureBytes> MnemonicToEntropy(std::string_view mnemonic);
base::Status ValidateMnemonic(std::string_view mnemonic);

// Fails only when the mnemonic or the passphrase is not valid UTF-8.
base::Result<SecureBytes> MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace pelto::eth
