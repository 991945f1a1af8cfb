// The toolkit's signing, recovery, keystore and seed costs, each beside the bare library
// call it wraps (libsecp256k1, Botan's scrypt) on the same inputs.
#include <sys/resource.h>

#include <cstring>

#include <benchmark/benchmark.h>
#include <botan/scrypt.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "base/encoding.h"
#include "eth/keccak.h"
#include "eth/keystore.h"
#include "eth/mnemonic.h"
#include "eth/signer.h"

namespace pelto::eth {
namespace {

// Length of both the hash table and the signature table. The loops index with i++ % kHashes, so
// iteration 256 wraps to entry 0 and no index runs past either table.
constexpr int kHashes = 256;

// Digests of the decimal strings "0" to "255", built once on first use. The wrapped and the bare
// benchmarks read this same table, so a difference in time does not come from different inputs.
const std::vector<Hash>& Hashes() {
  static const std::vector<Hash> hashes = [] {
    std::vector<Hash> h;
    for (int i = 0; i < kHashes; ++i) h.push_back(Keccak256(std::to_string(i)));
    return h;
  }();
  return hashes;
}

const PrivateKey& Key() {
  static const PrivateKey key = *PrivateKey::FromHex("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1");
  return key;
}

// One context shared by the bare calls, so creating it is not charged to each operation.
// Randomizing needs exactly 32 seed bytes and returns 1 on success; it blinds the secret-key
// arithmetic of signing, and a failure aborts the run.
secp256k1_context* BareContext() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Bytes seed = base::RandomBytes(32);
    if (secp256k1_context_randomize(c, seed.data()) != 1) std::abort();
    return c;
  }();
  return ctx;
}

// Linux gives ru_maxrss in KiB, so 262144 becomes 256 MiB. It is the high-water mark of the whole
// process and never falls: a benchmark that runs after a hungrier one reports at least that
// earlier peak, so run one alone with a filter to see its own figure.
void PeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Sign(benchmark::State& state) {
  const auto& hashes = Hashes();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Sign(hashes[i++ % kHashes], Key()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign);

void BM_SignBareLibsecp256k1(benchmark::State& state) {
  const auto& hashes = Hashes();
  const std::uint8_t* key = Key().bytes().data();
  std::size_t i = 0;
  for (auto _ : state) {
    secp256k1_ecdsa_recoverable_signature sig;
    // The two null arguments pick the library's default nonce function with no extra data. That
    // nonce is deterministic, so a given hash and key give the same signature on every pass.
    secp256k1_ecdsa_sign_recoverable(BareContext(), &sig, hashes[i++ % kHashes].data(), key, nullptr, nullptr);
    std::uint8_t out[64];
    int recid;
    // Turns the opaque signature into r and s, 64 bytes in all, with the recovery id beside them.
    // This step is part of the timed work.
    secp256k1_ecdsa_recoverable_signature_serialize_compact(BareContext(), out, &recid, &sig);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignBareLibsecp256k1);

// Keeps the order of Hashes(), so sigs[k] belongs to hashes[k]; the recovery benchmarks depend on
// that pairing. They call it before their loops, which leaves signing out of the recovery time.
std::vector<Signature> Signatures() {
  std::vector<Signature> sigs;
  for (const Hash& h : Hashes()) sigs.push_back(*Sign(h, Key()));
  return sigs;
}

void BM_RecoverPublicKey(benchmark::State& state) {
  const auto& hashes = Hashes();
  const auto sigs = Signatures();
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % kHashes;
    benchmark::DoNotOptimize(RecoverPublicKey(hashes[k], sigs[k]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecoverPublicKey);

void BM_RecoverBareLibsecp256k1(benchmark::State& state) {
  const auto& hashes = Hashes();
  const auto sigs = Signatures();
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % kHashes;
    std::uint8_t compact[64];
    // The compact form is r in bytes 0 to 31 and s in bytes 32 to 63; the recovery id is not in it
    // and goes to the parser separately.
    std::memcpy(compact, sigs[k].r.data(), 32);
    std::memcpy(compact + 32, sigs[k].s.data(), 32);
    secp256k1_ecdsa_recoverable_signature parsed;
    secp256k1_pubkey pub;
    // Recovery reads the parsed signature, so it must come second: the || skips it when parsing
    // fails.
    if (secp256k1_ecdsa_recoverable_signature_parse_compact(BareContext(), &parsed, compact, sigs[k].recovery_id) != 1 ||
        secp256k1_ecdsa_recover(BareContext(), &pub, &parsed, hashes[k].data()) != 1)
      state.SkipWithError("recovery failed");
    std::uint8_t out[65];
    // Both input and output: the room in out goes in and the bytes written come back. An
    // uncompressed key fills all 65, a prefix byte and two 32-byte coordinates.
    std::size_t len = sizeof out;
    secp256k1_ec_pubkey_serialize(BareContext(), out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecoverBareLibsecp256k1);

// A whole transaction: signing payload, hash, signature (for reference beside the above).
void BM_SignTransaction(benchmark::State& state) {
  auto signer = *Signer::ForChain(U256(1));
  Transaction tx{.type = TxType::kDynamicFee, .nonce = 1, .max_priority_fee_per_gas = U256(1),
                 .max_fee_per_gas = U256(100), .gas = 21000, .to = Key().address(), .value = U256(5)};
  for (auto _ : state) {
    // A new nonce on each pass changes the signing payload, so no two passes sign the same
    // transaction; the first one signed has nonce 2.
    tx.nonce++;
    benchmark::DoNotOptimize(signer.Sign(tx, Key()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignTransaction);

void BM_RecoverSender(benchmark::State& state) {
  auto tx = *SignTransaction({.type = TxType::kDynamicFee, .nonce = 1, .max_fee_per_gas = U256(100), .gas = 21000,
                              .to = Key().address()},
                             U256(1), Key());
  for (auto _ : state) benchmark::DoNotOptimize(RecoverSender(tx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecoverSender);

void BM_KeystoreDecryptStandard(benchmark::State& state) {
  // Encrypting runs scrypt as well, so the file is made once, outside the timed loop, and kept for
  // repeated runs.
  static const std::string file = *EncryptKey(Key(), "password", kStandardScrypt);
  for (auto _ : state) benchmark::DoNotOptimize(DecryptKey(base::Ctx::Background(), file, "password"));
  PeakMemory(state);
}
BENCHMARK(BM_KeystoreDecryptStandard)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScryptBareStandard(benchmark::State& state) {
  Bytes salt = base::RandomBytes(32);
  std::uint8_t out[32];
  for (auto _ : state) {
    // The 8 is the length of "password". With the cost settings the keystore file was encrypted
    // with, the gap to BM_KeystoreDecryptStandard shows what decryption adds around the key
    // derivation.
    Botan::scrypt(out, sizeof out, "password", 8, salt.data(), salt.size(), kStandardScrypt.n, kStandardScrypt.r,
                  kStandardScrypt.p);
    benchmark::DoNotOptimize(out);
  }
  PeakMemory(state);
}
BENCHMARK(BM_ScryptBareStandard)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MnemonicSeed(benchmark::State& state) {
  const std::string mnemonic = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  for (auto _ : state) benchmark::DoNotOptimize(MnemonicToSeed(mnemonic, "TREZOR"));
}
BENCHMARK(BM_MnemonicSeed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelto::eth

BENCHMARK_MAIN();
