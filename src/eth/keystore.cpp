#include "eth/keystore.h"

#include <bit>
#include <semaphore>

#include <botan/mem_ops.h>
#include <botan/pwdhash.h>
#include <botan/stream_cipher.h>
#include <fmt/format.h>

#include "base/json.h"
#include "eth/keccak.h"

namespace pelto::eth {
namespace {

using base::Json;

// Two derivations at a time, process-wide.
std::counting_semaphore<2> g_kdf_slots(2);

class SlotGuard {
 public:
  SlotGuard() { g_kdf_slots.acquire(); }
  ~SlotGuard() { g_kdf_slots.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

base::Error Invalid(std::string_view what) { return base::Error(fmt::format("invalid keystore: {}", what)); }

class BotanKdf final : public Kdf {
 public:
  base::Status Derive(const KdfParams& params, std::string_view password, std::span<std::uint8_t> out) const override {
    try {
      std::unique_ptr<Botan::PasswordHash> hash;
      if (params.kind == KdfParams::Kind::kScrypt) {
        hash = Botan::PasswordHashFamily::create_or_throw("Scrypt")->from_params(params.scrypt.n, params.scrypt.r,
                                                                                  params.scrypt.p);
      } else {
        hash = Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-256)")->from_params(params.rounds);
      }
      hash->derive_key(out.data(), out.size(), password.data(), password.size(), params.salt.data(), params.salt.size());
      return base::Ok();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("key derivation failed: {}", e.what()));
    }
  }
};

base::Status CheckScrypt(const ScryptParams& s) {
  const KdfLimits& l = kKdfLimits;
  if (s.n < 2 || s.n > l.scrypt_max_n || !std::has_single_bit(s.n))
    return base::Fail(Invalid("scrypt n must be a power of two from 2 to 2^20"));
  if (s.r < 1) return base::Fail(Invalid("scrypt r must be at least 1"));
  if (s.p < 1) return base::Fail(Invalid("scrypt p must be at least 1"));
  // n <= 2^20 and r < 2^32 keep these products inside 64 bits.
  if (128 * std::uint64_t{s.r} * s.n > l.scrypt_max_memory)
    return base::Fail(Invalid("scrypt memory 128 * r * n exceeds 1 GiB"));
  if (s.n * s.r > l.scrypt_max_work || s.n * s.r * s.p > l.scrypt_max_work)
    return base::Fail(Invalid("scrypt work n * r * p exceeds 2^24"));
  return base::Ok();
}

// Reads a non-negative integer member; a float, a negative or an absent value fails.
base::Result<std::uint64_t> Count(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned())
    return base::Fail(Invalid(fmt::format("kdfparams {} must be a non-negative integer", key)));
  return it->get<std::uint64_t>();
}

base::Result<std::string_view> TextMember(const Json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return base::Fail(Invalid(fmt::format("{}{} missing", where, key)));
  return std::string_view(it->get_ref<const std::string&>());
}

base::Result<Bytes> HexMember(const Json& obj, std::string_view key, std::string_view where) {
  PELTO_ASSIGN_OR_RETURN(std::string_view text, TextMember(obj, key, where));
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto b = base::HexDecode(text);
  if (!b) return base::Fail(Invalid(fmt::format("{}{} is not hex", where, key)));
  return *b;
}

base::Result<KdfParams> ReadKdf(const Json& crypto) {
  PELTO_ASSIGN_OR_RETURN(std::string_view kdf, TextMember(crypto, "kdf", "crypto."));
  auto pit = crypto.find("kdfparams");
  if (pit == crypto.end() || !pit->is_object()) return base::Fail(Invalid("crypto.kdfparams missing"));
  const Json& kp = *pit;
  KdfParams params;
  if (kdf == "scrypt") {
    params.kind = KdfParams::Kind::kScrypt;
    PELTO_ASSIGN_OR_RETURN(std::uint64_t n, Count(kp, "n"));
    PELTO_ASSIGN_OR_RETURN(std::uint64_t r, Count(kp, "r"));
    PELTO_ASSIGN_OR_RETURN(std::uint64_t p, Count(kp, "p"));
    if (r > UINT32_MAX) return base::Fail(Invalid("scrypt memory 128 * r * n exceeds 1 GiB"));
    if (p > UINT32_MAX) return base::Fail(Invalid("scrypt work n * r * p exceeds 2^24"));
    params.scrypt = ScryptParams{.n = n, .r = static_cast<std::uint32_t>(r), .p = static_cast<std::uint32_t>(p)};
    PELTO_TRY(CheckScrypt(params.scrypt));
  } else if (kdf == "pbkdf2") {
    params.kind = KdfParams::Kind::kPbkdf2;
    PELTO_ASSIGN_OR_RETURN(std::string_view prf, TextMember(kp, "prf", "kdfparams."));
    if (prf != "hmac-sha256") return base::Fail(Invalid(fmt::format("pbkdf2 prf \"{}\" not supported", prf)));
    PELTO_ASSIGN_OR_RETURN(params.rounds, Count(kp, "c"));
    if (params.rounds < 1 || params.rounds > kKdfLimits.pbkdf2_max_rounds)
      return base::Fail(Invalid("pbkdf2 c must be from 1 to 10000000"));
  } else {
    return base::Fail(Invalid(fmt::format("kdf \"{}\" not supported", kdf)));
  }
  PELTO_ASSIGN_OR_RETURN(std::uint64_t dklen, Count(kp, "dklen"));
  if (dklen < kKdfLimits.min_dklen || dklen > kKdfLimits.max_dklen)
    return base::Fail(Invalid("kdfparams dklen must be from 32 to 64"));
  params.dklen = static_cast<std::size_t>(dklen);
  PELTO_ASSIGN_OR_RETURN(params.salt, HexMember(kp, "salt", "kdfparams."));
  return params;
}

base::Result<SecureBytes> DeriveKey(const Kdf& kdf, const KdfParams& params, std::string_view password) {
  SecureBytes derived(params.dklen);
  SlotGuard slot;
  PELTO_TRY(kdf.Derive(params, password, derived));
  return derived;
}

Hash Mac(const SecureBytes& derived, const Bytes& cipher_text) {
  return Keccak256({ByteView(derived.data() + 16, 16), ByteView(cipher_text)});
}

void AesCtr(const SecureBytes& derived, const Bytes& iv, std::uint8_t* data, std::size_t size) {
  auto aes = Botan::StreamCipher::create_or_throw("CTR-BE(AES-128)");
  aes->set_key(derived.data(), 16);
  aes->set_iv(iv.data(), iv.size());
  aes->cipher1(data, size);
}

}  // namespace

const Kdf& DefaultKdf() {
  static const BotanKdf kdf;
  return kdf;
}

base::Result<std::string> EncryptKey(const PrivateKey& key, std::string_view password, const ScryptParams& scrypt,
                                     const Kdf& kdf) {
  PELTO_TRY(CheckScrypt(scrypt));
  KdfParams params{.kind = KdfParams::Kind::kScrypt, .scrypt = scrypt, .dklen = 32, .salt = base::RandomBytes(32)};
  PELTO_ASSIGN_OR_RETURN(SecureBytes derived, DeriveKey(kdf, params, password));
  Bytes iv = base::RandomBytes(16);
  Bytes cipher_text(key.bytes().begin(), key.bytes().end());
  AesCtr(derived, iv, cipher_text.data(), cipher_text.size());
  Hash mac = Mac(derived, cipher_text);

  Json kdfparams = Json::object();
  kdfparams["dklen"] = params.dklen;
  kdfparams["n"] = scrypt.n;
  kdfparams["p"] = scrypt.p;
  kdfparams["r"] = scrypt.r;
  kdfparams["salt"] = base::HexEncode(params.salt);
  Json crypto = Json::object();
  crypto["cipher"] = "aes-128-ctr";
  crypto["ciphertext"] = base::HexEncode(cipher_text);
  crypto["cipherparams"] = Json{{"iv", base::HexEncode(iv)}};
  crypto["kdf"] = "scrypt";
  crypto["kdfparams"] = std::move(kdfparams);
  crypto["mac"] = mac.Hex().substr(2);
  Json out = Json::object();
  out["address"] = key.address().Hex().substr(2);
  out["crypto"] = std::move(crypto);
  out["id"] = base::NewUuid();
  out["version"] = 3;
  return base::Dump(out);
}

base::Result<PrivateKey> DecryptKey(std::string_view keystore_json, std::string_view password, const Kdf& kdf) {
  auto parsed = base::ParseJson(keystore_json);
  if (!parsed) return base::Fail(base::Errorf("invalid keystore: {}", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail(Invalid("not a JSON object"));
  auto vit = j.find("version");
  if (vit == j.end() || !vit->is_number_integer() || vit->get<std::int64_t>() != 3)
    return base::Fail(Invalid("version must be 3"));
  auto cit = j.find("crypto");
  if (cit == j.end()) cit = j.find("Crypto");
  if (cit == j.end() || !cit->is_object()) return base::Fail(Invalid("crypto missing"));
  const Json& crypto = *cit;

  PELTO_ASSIGN_OR_RETURN(std::string_view cipher, TextMember(crypto, "cipher", "crypto."));
  if (cipher != "aes-128-ctr") return base::Fail(Invalid(fmt::format("cipher \"{}\" not supported", cipher)));
  auto cpit = crypto.find("cipherparams");
  if (cpit == crypto.end() || !cpit->is_object()) return base::Fail(Invalid("crypto.cipherparams missing"));
  PELTO_ASSIGN_OR_RETURN(Bytes iv, HexMember(*cpit, "iv", "cipherparams."));
  if (iv.size() != 16) return base::Fail(Invalid("cipherparams.iv must be 16 bytes"));
  PELTO_ASSIGN_OR_RETURN(Bytes mac, HexMember(crypto, "mac", "crypto."));
  if (mac.size() != 32) return base::Fail(Invalid("crypto.mac must be 32 bytes"));
  PELTO_ASSIGN_OR_RETURN(Bytes cipher_text, HexMember(crypto, "ciphertext", "crypto."));
  if (cipher_text.size() != 32) return base::Fail(Invalid("crypto.ciphertext must be 32 bytes"));
  PELTO_ASSIGN_OR_RETURN(KdfParams params, ReadKdf(crypto));

  PELTO_ASSIGN_OR_RETURN(SecureBytes derived, DeriveKey(kdf, params, password));
  Hash want = Mac(derived, cipher_text);
  if (!Botan::constant_time_compare(want.data(), mac.data(), 32)) return base::Fail(kErrDecrypt);

  SecureBytes plain(cipher_text.begin(), cipher_text.end());
  AesCtr(derived, iv, plain.data(), plain.size());
  return PrivateKey::FromBytes(plain);
}

}  // namespace pelto::eth
