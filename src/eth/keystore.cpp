/*
 * Turns a private key into password-protected JSON and back, with scrypt and PBKDF2 written out
 * here so that a running derivation can be cancelled. Both directions bound the KDF parameters
 * first and then derive through DeriveKey, which holds one of the process-wide slots while the Kdf
 * runs. The first 16 derived bytes key the AES-CTR step and the next 16 the MAC, so writing
 * encrypts before it computes the MAC, and reading checks the MAC before it decrypts. Reading also
 * validates the file's other fields before it spends time on the derivation.
 */
#include "eth/keystore.h"

#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include <botan/mac.h>
#include <botan/mem_ops.h>
#include <botan/stream_cipher.h>
#include <fmt/format.h>

#include "base/json.h"
#include "eth/keccak.h"

namespace pelto::eth {
namespace {

using base::Json;

// Two derivations at a time, process-wide; a caller whose context ends stops waiting.
class KdfSlots {
 public:
  // Blocks until a slot is free or `ctx` ends. On success the caller owns one slot and must give
  // it back with Release; on failure it owns none.
  base::Status Acquire(const base::Ctx& ctx) {
    // Registered before the lock is taken so that it is released after the lock: the
    // callback takes the lock too.
    auto wake = ctx.OnCancel([this] {
      // Taking the lock closes the gap between a waiter testing its condition and going to sleep;
      // without it a cancellation landing in that gap would wake nobody.
      std::lock_guard lock(mu_);
      // The condition variable is shared, so all waiters are woken; those whose own context is
      // still live find no slot and sleep again.
      freed_.notify_all();
    });
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return free_ > 0 || ctx.done(); });
    // With no slot free the wait can have ended only because the context did, so there is an error
    // to read. A free slot wins even over an ended context; the derivation then notices the end
    // itself.
    if (free_ == 0) return base::Fail(*ctx.err());
    --free_;
    return base::Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    freed_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_ = 2;  // guarded by mu_
};

KdfSlots& Slots() {
  // Built once, on first use, and shared by all threads, which is what makes the limit hold for
  // the whole process.
  static KdfSlots slots;
  return slots;
}

base::Error Invalid(std::string_view what) { return base::Error(fmt::format("invalid keystore: {}", what)); }

// --- the derivations ---

// How often the long loops look at the context: a few milliseconds of work.
constexpr std::uint64_t kCheckEvery = 4096;

// PBKDF2 with `mac` keyed by the password; `salt` may be large (scrypt's last step).
base::Status Pbkdf2(const base::Ctx& ctx, Botan::MessageAuthenticationCode& mac, ByteView salt, std::uint64_t rounds,
                    std::span<std::uint8_t> out) {
  // `u` is the latest HMAC output, `t` the XOR of the outputs so far for this block.
  SecureBytes u(32), t(32);
  std::size_t at = 0;
  // Blocks are numbered from 1, and the number is appended to the salt in big-endian form. A
  // 48-byte output takes block 1 whole and the first 16 bytes of block 2.
  for (std::uint32_t block = 1; at < out.size(); ++block) {
    if (ctx.done()) return base::Fail(*ctx.err());
    mac.update(salt.data(), salt.size());
    mac.update_be(block);
    // Botan's final() also resets the MAC while keeping its key, so the same object serves the
    // next message without the password.
    mac.final(u.data());
    std::copy(u.begin(), u.end(), t.begin());
    // The HMAC above was round one, so the loop starts at 1 and does nothing when `rounds` is 1,
    // as in both of scrypt's steps.
    for (std::uint64_t i = 1; i < rounds; ++i) {
      if (i % kCheckEvery == 0 && ctx.done()) return base::Fail(*ctx.err());
      mac.update(u.data(), u.size());
      mac.final(u.data());
      for (std::size_t k = 0; k < 32; ++k) t[k] ^= u[k];
    }
    const std::size_t n = std::min<std::size_t>(32, out.size() - at);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
  return base::Ok();
}

std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The Salsa20/8 core over one 64-byte block, in place.
void Salsa20_8(std::uint8_t* b) {
  std::uint32_t in[16], x[16];
  // The input words are kept because they are added back at the end; without that sum the rounds
  // could be run backwards.
  for (int i = 0; i < 16; ++i) x[i] = in[i] = LoadLe32(b + 4 * i);
  auto r = [](std::uint32_t a, int n) { return std::rotl(a, n); };
  // Each pass is two rounds, first down the columns and then along the rows, so four passes make
  // the eight rounds.
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= r(x[0] + x[12], 7);   x[8] ^= r(x[4] + x[0], 9);
    x[12] ^= r(x[8] + x[4], 13);  x[0] ^= r(x[12] + x[8], 18);
    x[9] ^= r(x[5] + x[1], 7);    x[13] ^= r(x[9] + x[5], 9);
    x[1] ^= r(x[13] + x[9], 13);  x[5] ^= r(x[1] + x[13], 18);
    x[14] ^= r(x[10] + x[6], 7);  x[2] ^= r(x[14] + x[10], 9);
    x[6] ^= r(x[2] + x[14], 13);  x[10] ^= r(x[6] + x[2], 18);
    x[3] ^= r(x[15] + x[11], 7);  x[7] ^= r(x[3] + x[15], 9);
    x[11] ^= r(x[7] + x[3], 13);  x[15] ^= r(x[11] + x[7], 18);
    x[1] ^= r(x[0] + x[3], 7);    x[2] ^= r(x[1] + x[0], 9);
    x[3] ^= r(x[2] + x[1], 13);   x[0] ^= r(x[3] + x[2], 18);
    x[6] ^= r(x[5] + x[4], 7);    x[7] ^= r(x[6] + x[5], 9);
    x[4] ^= r(x[7] + x[6], 13);   x[5] ^= r(x[4] + x[7], 18);
    x[11] ^= r(x[10] + x[9], 7);  x[8] ^= r(x[11] + x[10], 9);
    x[9] ^= r(x[8] + x[11], 13);  x[10] ^= r(x[9] + x[8], 18);
    x[12] ^= r(x[15] + x[14], 7); x[13] ^= r(x[12] + x[15], 9);
    x[14] ^= r(x[13] + x[12], 13); x[15] ^= r(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) StoreLe32(b + 4 * i, x[i] + in[i]);
}

void Xor(std::uint8_t* into, const std::uint8_t* from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) into[i] ^= from[i];
}

// scrypt's BlockMix of `b` (128 * r bytes), with `y` as scratch of the same size.
void BlockMix(std::uint8_t* b, std::uint8_t* y, std::size_t r) {
  std::uint8_t x[64];
  // The chain starts from the last 64-byte chunk, so the first output already depends on both ends
  // of the lane.
  std::memcpy(x, b + (2 * r - 1) * 64, 64);
  for (std::size_t i = 0; i < 2 * r; ++i) {
    Xor(x, b + i * 64, 64);
    Salsa20_8(x);
    std::memcpy(y + i * 64, x, 64);
  }
  // Even-numbered outputs go to the front half and odd-numbered ones to the back: for r = 2 the
  // order becomes 0, 2, 1, 3. The shuffle needs `y`, since writing straight into `b` would
  // overwrite chunks still to be read.
  for (std::size_t i = 0; i < r; ++i) {
    std::memcpy(b + i * 64, y + 2 * i * 64, 64);
    std::memcpy(b + (r + i) * 64, y + (2 * i + 1) * 64, 64);
  }
  // `x` is a plain stack array holding password-derived state, so it is wiped by hand.
  Botan::secure_scrub_memory(x, sizeof x);
}

// scrypt's ROMix of one lane `b` (128 * r bytes), with the table `v` (n lanes) and the
// scratch `y` (one lane).
base::Status RoMix(const base::Ctx& ctx, std::uint8_t* b, std::uint64_t n, std::size_t r, std::uint8_t* v,
                   std::uint8_t* y) {
  const std::size_t lane = 128 * r;
  // First pass: stores the n successive states of the lane. The context is tested at i = 0 too, so
  // an ended one stops the work before the first copy.
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kCheckEvery == 0 && ctx.done()) return base::Fail(*ctx.err());
    std::memcpy(v + i * lane, b, lane);
    BlockMix(b, y, r);
  }
  // Second pass: each step mixes in a table entry chosen by the current state, so the entries
  // needed are not known ahead and the table has to be kept.
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kCheckEvery == 0 && ctx.done()) return base::Fail(*ctx.err());
    const std::uint8_t* last = b + (2 * r - 1) * 64;
    // The index is the first eight bytes of the last chunk, little-endian, modulo n. The mask
    // equals that modulo only for a power of two, which CheckKdf ensures: for n = 4096 it keeps
    // the low 12 bits.
    const std::uint64_t j = (std::uint64_t{LoadLe32(last)} | std::uint64_t{LoadLe32(last + 4)} << 32) & (n - 1);
    Xor(b, v + j * lane, lane);
    BlockMix(b, y, r);
  }
  return base::Ok();
}

base::Status Scrypt(const base::Ctx& ctx, Botan::MessageAuthenticationCode& mac, const KdfParams& params,
                    std::span<std::uint8_t> out) {
  const std::size_t r = params.scrypt.r;
  const std::size_t lane = 128 * r;
  // One lane of 128 * r bytes for each of the p: r = 8 and p = 6 give six lanes of 1024 bytes.
  SecureBytes b(lane * params.scrypt.p);
  PELTO_TRY(Pbkdf2(ctx, mac, params.salt, 1, b));
  // The table is the large part: 1024 * 262144 bytes, or 256 MiB, at n = 262144 and r = 8.
  SecureBytes v(lane * params.scrypt.n);
  SecureBytes y(lane);
  // Lanes run one after another and share `v` and `y`. RoMix fills the table before it reads it,
  // so nothing carries over from the previous lane.
  for (std::size_t i = 0; i < params.scrypt.p; ++i) {
    PELTO_TRY(RoMix(ctx, b.data() + i * lane, params.scrypt.n, r, v.data(), y.data()));
  }
  // The mixed lanes become the salt of the last step, which stretches or cuts them to the length
  // of `out`.
  return Pbkdf2(ctx, mac, b, 1, out);
}

class OwnKdf final : public Kdf {
 public:
  base::Status Derive(const base::Ctx& ctx, const KdfParams& params, std::string_view password,
                      std::span<std::uint8_t> out) const override {
    // Botan reports errors by throwing; they are turned into a Status here so that callers have
    // one kind of failure to handle.
    try {
      auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
      mac->set_key(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
      if (params.kind == KdfParams::Kind::kScrypt) return Scrypt(ctx, *mac, params, out);
      return Pbkdf2(ctx, *mac, params.salt, params.rounds, out);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("key derivation failed: {}", e.what()));
    }
  }
};

// --- the bounds ---

using Wide = unsigned __int128;

// Clamps instead of truncating, so a cost too large for 64 bits still compares as above its limit
// and does not wrap to a small number.
std::uint64_t Saturate(Wide v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

// HMAC-SHA-256 of an m-byte message: the inner hash over the key block, the message and its
// padding, and the outer hash of two blocks.
Wide HmacBlocks(Wide m) { return (m + 73 + 63) / 64 + 2; }

// The single gate before a derivation, for writing and for reading. The code behind it relies on
// these rules: RoMix needs n to be a power of two, BlockMix needs r of at least 1 to find a last
// chunk, and Mac reads derived bytes up to index 31.
base::Status CheckKdf(const KdfParams& params) {
  const KdfLimits& l = kKdfLimits;
  if (params.kind == KdfParams::Kind::kScrypt) {
    const ScryptParams& s = params.scrypt;
    if (s.n < 2 || s.n > l.scrypt_max_n || !std::has_single_bit(s.n))
      return base::Fail(Invalid("scrypt n must be a power of two from 2 to 2^20"));
    if (s.r < 1) return base::Fail(Invalid("scrypt r must be at least 1"));
    if (s.p < 1) return base::Fail(Invalid("scrypt p must be at least 1"));
  } else if (params.rounds < 1) {
    return base::Fail(Invalid("pbkdf2 c must be at least 1"));
  }
  if (params.dklen < l.min_dklen || params.dklen > l.max_dklen)
    return base::Fail(Invalid("kdfparams dklen must be from 32 to 64"));
  if (params.salt.size() > l.max_salt) return base::Fail(Invalid("kdfparams salt must be at most 64 bytes"));
  // Comes after the range checks: with n at most 2^20 and r and p 32 bits wide, 8 * n * r * p
  // stays below 2^87 and cannot wrap the 128-bit arithmetic.
  const KdfCost cost = CostOf(params);
  if (cost.memory > l.scrypt_max_memory) return base::Fail(Invalid("scrypt memory 128 * r * (n + p) exceeds 1 GiB"));
  if (cost.work > l.max_work) return base::Fail(Invalid("key derivation work exceeds 2^26 hash blocks"));
  return base::Ok();
}

// Reads a non-negative integer member; a float, a negative or an absent value fails.
base::Result<std::uint64_t> Count(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // The JSON parser stores an integer too large for 64 bits as a float, so such a number is
  // refused here as well.
  if (it == obj.end() || !it->is_number_unsigned())
    return base::Fail(Invalid(fmt::format("kdfparams {} must be a non-negative integer", key)));
  return it->get<std::uint64_t>();
}

// The view points into the string held by `obj`, so it is valid only while that document lives and
// is left unchanged.
base::Result<std::string_view> TextMember(const Json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return base::Fail(Invalid(fmt::format("{}{} missing", where, key)));
  return std::string_view(it->get_ref<const std::string&>());
}

base::Result<Bytes> HexMember(const Json& obj, std::string_view key, std::string_view where) {
  PELTO_ASSIGN_OR_RETURN(std::string_view text, TextMember(obj, key, where));
  // The prefix is optional, and only its lower-case form is accepted here.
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
    // Must come before the narrowing below: r = 2^32 + 8 would otherwise turn into 8 and pass. The
    // memory message is true of such values, since 128 * 2^32 bytes alone is already 512 GiB.
    if (r > UINT32_MAX) return base::Fail(Invalid("scrypt memory 128 * r * (n + p) exceeds 1 GiB"));
    if (p > UINT32_MAX) return base::Fail(Invalid("scrypt memory 128 * r * (n + p) exceeds 1 GiB"));
    params.scrypt = ScryptParams{.n = n, .r = static_cast<std::uint32_t>(r), .p = static_cast<std::uint32_t>(p)};
  } else if (kdf == "pbkdf2") {
    params.kind = KdfParams::Kind::kPbkdf2;
    PELTO_ASSIGN_OR_RETURN(std::string_view prf, TextMember(kp, "prf", "kdfparams."));
    if (prf != "hmac-sha256") return base::Fail(Invalid(fmt::format("pbkdf2 prf \"{}\" not supported", prf)));
    PELTO_ASSIGN_OR_RETURN(params.rounds, Count(kp, "c"));
  } else {
    return base::Fail(Invalid(fmt::format("kdf \"{}\" not supported", kdf)));
  }
  PELTO_ASSIGN_OR_RETURN(std::uint64_t dklen, Count(kp, "dklen"));
  if (dklen < kKdfLimits.min_dklen || dklen > kKdfLimits.max_dklen)
    return base::Fail(Invalid("kdfparams dklen must be from 32 to 64"));
  params.dklen = static_cast<std::size_t>(dklen);
  // Decoding is cheap next to deriving; the decoded length is what the bound is on.
  PELTO_ASSIGN_OR_RETURN(params.salt, HexMember(kp, "salt", "kdfparams."));
  PELTO_TRY(CheckKdf(params));
  return params;
}

base::Result<SecureBytes> DeriveKey(const base::Ctx& ctx, const Kdf& kdf, const KdfParams& params,
                                    std::string_view password) {
  SecureBytes derived(params.dklen);
  PELTO_TRY(Slots().Acquire(ctx));
  // Declared only after Acquire has succeeded, so a failed wait gives back no slot, while each
  // later way out, an exception included, gives back exactly one.
  struct Release {
    ~Release() { Slots().Release(); }
  } release;
  PELTO_TRY(kdf.Derive(ctx, params, password, derived));
  return derived;
}

// Keyed by derived bytes 16 to 31, apart from the 16 bytes AesCtr uses. With a dklen above 32 the
// remaining bytes go unused.
Hash Mac(const SecureBytes& derived, const Bytes& cipher_text) {
  return Keccak256({ByteView(derived.data() + 16, 16), ByteView(cipher_text)});
}

// CTR mode XORs a key stream onto the data, so this one function both encrypts and decrypts, in
// place and without changing the length.
void AesCtr(const SecureBytes& derived, const Bytes& iv, std::uint8_t* data, std::size_t size) {
  auto aes = Botan::StreamCipher::create_or_throw("CTR-BE(AES-128)");
  aes->set_key(derived.data(), 16);
  aes->set_iv(iv.data(), iv.size());
  aes->cipher1(data, size);
}

}  // namespace

// For PBKDF2 with c = 262144, a 32-byte salt and dklen 32 this gives 1 * (4 + 262143 * 4) =
// 1048576 blocks. For scrypt 262144/8/1 with the same salt and dklen it gives 128 + 16777216 + 20
// = 16777364 blocks and 268436480 bytes.
KdfCost CostOf(const KdfParams& params) {
  const Wide salt_step = HmacBlocks(Wide{params.salt.size()} + 4);
  const Wide blocks = (Wide{params.dklen} + 31) / 32;
  if (params.kind == KdfParams::Kind::kPbkdf2) {
    // Zero rounds are handled apart because the type is unsigned and 0 - 1 would wrap to a huge
    // count. Later rounds cost 4 blocks each, the price of an HMAC over 32 bytes.
    const Wide rounds = params.rounds == 0 ? 0 : Wide{params.rounds} - 1;
    return KdfCost{.work = Saturate(blocks * (salt_step + rounds * 4)), .memory = 0};
  }
  const Wide n = params.scrypt.n, r = params.scrypt.r, p = params.scrypt.p;
  // The first step fills 128 * r * p bytes from 32-byte outputs, hence 4 * p * r HMACs over the
  // salt.
  const Wide work = 4 * p * r * salt_step + 8 * n * r * p + blocks * HmacBlocks(128 * r * p + 4);
  return KdfCost{.work = Saturate(work), .memory = Saturate(128 * r * (n + p))};
}

const Kdf& DefaultKdf() {
  static const OwnKdf kdf;
  return kdf;
}

base::Result<std::string> EncryptKey(const PrivateKey& key, std::string_view password, const ScryptParams& scrypt,
                                     const Kdf& kdf) {
  KdfParams params{.kind = KdfParams::Kind::kScrypt, .scrypt = scrypt, .dklen = 32, .salt = base::RandomBytes(32)};
  PELTO_TRY(CheckKdf(params));
  // The background context is passed because this function takes none, so the wait for a slot
  // cannot be cancelled by the caller.
  PELTO_ASSIGN_OR_RETURN(SecureBytes derived, DeriveKey(base::Ctx::Background(), kdf, params, password));
  Bytes iv = base::RandomBytes(16);
  Bytes cipher_text(key.bytes().begin(), key.bytes().end());
  AesCtr(derived, iv, cipher_text.data(), cipher_text.size());
  // The MAC covers the cipher text and so has to follow the encryption; this is what lets
  // DecryptKey verify it before decrypting.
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
  // Hex() starts with "0x", which the format leaves out here and in the address.
  crypto["mac"] = mac.Hex().substr(2);
  Json out = Json::object();
  out["address"] = key.address().Hex().substr(2);
  out["crypto"] = std::move(crypto);
  out["id"] = base::NewUuid();
  out["version"] = 3;
  return base::Dump(out);
}

base::Result<PrivateKey> DecryptKey(const base::Ctx& ctx, std::string_view keystore_json, std::string_view password,
                                    const Kdf& kdf) {
  auto parsed = base::ParseJson(keystore_json);
  if (!parsed) return base::Fail(base::Errorf("invalid keystore: {}", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail(Invalid("not a JSON object"));
  auto vit = j.find("version");
  // The number must be an integer: 3.0 or "3" is refused.
  if (vit == j.end() || !vit->is_number_integer() || vit->get<std::int64_t>() != 3)
    return base::Fail(Invalid("version must be 3"));
  auto cit = j.find("crypto");
  // The capitalised name is tried only when the lower-case one is absent, so a file with both is
  // read from "crypto".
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
  // CTR keeps the length, so 32 bytes here are the 32 bytes of the key.
  if (cipher_text.size() != 32) return base::Fail(Invalid("crypto.ciphertext must be 32 bytes"));
  PELTO_ASSIGN_OR_RETURN(KdfParams params, ReadKdf(crypto));
  // The address a file names is checked against the key it holds: read before the costly
  // derivation, so that a malformed one fails at once.
  std::optional<Address> named;
  // A null address counts as absent, and the check after decryption is then skipped.
  if (auto ait = j.find("address"); ait != j.end() && !ait->is_null()) {
    if (!ait->is_string()) return base::Fail(Invalid("address must be 40 hex digits"));
    std::string_view text = ait->get_ref<const std::string&>();
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    auto bytes = base::HexDecode(text);
    if (!bytes || bytes->size() != 20) return base::Fail(Invalid("address must be 40 hex digits"));
    named.emplace();
    std::copy(bytes->begin(), bytes->end(), named->bytes.begin());
  }

  PELTO_ASSIGN_OR_RETURN(SecureBytes derived, DeriveKey(ctx, kdf, params, password));
  Hash want = Mac(derived, cipher_text);
  // Both sides are 32 bytes, as `mac` was measured above. The comparison's time does not depend on
  // where the first difference is.
  if (!Botan::constant_time_compare(want.data(), mac.data(), 32)) return base::Fail(kErrDecrypt);

  SecureBytes plain(cipher_text.begin(), cipher_text.end());
  AesCtr(derived, iv, plain.data(), plain.size());
  // A matching MAC shows that the password fits, not that the bytes are a valid scalar, so this
  // can still fail.
  PELTO_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::FromBytes(plain));
  if (named && *named != key.address()) return base::Fail(Invalid("address does not match the key it holds"));
  return key;
}

}  // namespace pelto::eth
