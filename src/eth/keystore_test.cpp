/*
 * Checks the keystore against published vectors, Botan's own derivations and files altered member
 * by member. Most tests write a file with the light scrypt parameters, change its JSON and look at
 * how DecryptKey answers. Three substitute Kdf classes watch or steer the derivation from inside:
 * one counts calls and overlap, one cancels the context as work begins, and one holds its callers
 * until released. Comparing the error with the number of derivations shows whether a file was
 * refused before or after the costly step.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <botan/pwdhash.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "eth/address.h"
#include "eth/keystore.h"

namespace pelto::eth {
namespace {

using base::Json;

// Counts derivations, and how many ran at once; `real` false skips the work and leaves
// the output zero.
class CountingKdf final : public Kdf {
 public:
  explicit CountingKdf(bool real = true) : real_(real) {}
  base::Status Derive(const base::Ctx& ctx, const KdfParams& params, std::string_view password,
                      std::span<std::uint8_t> out) const override {
    // Counted on entry, so a derivation that later fails or is cancelled is counted too.
    calls_.fetch_add(1);
    int now = running_.fetch_add(1) + 1;
    int seen = max_running_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends either
    // when this thread's value is stored or when another thread has stored one at least as high.
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    // With `real_` false the caller's buffer is left as it came and success is reported, so
    // DecryptKey goes on to a MAC that does not match and answers with kErrDecrypt.
    base::Status st = real_ ? DefaultKdf().Derive(ctx, params, password, out) : base::Ok();
    running_.fetch_sub(1);
    return st;
  }
  int calls() const { return calls_.load(); }
  int max_running() const { return max_running_.load(); }

 private:
  bool real_;
  // The counters are mutable because Derive is const, and atomic because several threads share one
  // object.
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> max_running_{0};
};

// The key inside both vector files, written as RevealHex gives it: 64 lower-case digits without
// "0x".
constexpr std::string_view kVectorKey = "7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d";

// The two test vectors of the Web3 Secret Storage definition (password "testpassword").
TEST(Keystore, DefinitionVectors) {
  struct Case {
    std::string name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"pbkdf2", R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"6087dab2f9fdbbfaddc31a909735c1e6"},
        "ciphertext":"5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46","kdf":"pbkdf2",
        "kdfparams":{"c":262144,"dklen":32,"prf":"hmac-sha256","salt":"ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},
        "mac":"517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"},
        "id":"3198bc9c-6672-5ab3-d995-4942343ae5b6","version":3})"},
      {"scrypt", R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"83dbcc02d8ccb40e466191a123791e0e"},
        "ciphertext":"d172bf743a674da9cdad04534d56926ef8358534d458fffccd4e6ad2fbde479c","kdf":"scrypt",
        "kdfparams":{"dklen":32,"n":262144,"p":8,"r":1,"salt":"ab0c7876052600dd703518d6fc3fe8984592145b591fc8fb5c6d43190334ba19"},
        "mac":"2103ac29920d71da29f15d75b4a16dbe95cfd7ff8faea1056c33131d846e3097"},
        "id":"3198bc9c-6672-5ab3-d995-4942343ae5b6","version":3})"},
  };
  // Neither file names an address, so DecryptKey's own comparison is skipped and the key itself is
  // compared here. The two cover both derivations at 262144 rounds or table entries.
  for (const Case& c : cases) {
    auto key = DecryptKey(base::Ctx::Background(), c.json, "testpassword");
    ASSERT_TRUE(key) << c.name << ": " << key.error().message();
    EXPECT_EQ(key->RevealHex(), kVectorKey) << c.name;
  }
}

TEST(Keystore, WritesTheVersion3Layout) {
  auto key = PrivateKey::Generate();
  CountingKdf kdf;
  auto text = EncryptKey(key, "pw", kLightScrypt, kdf);
  ASSERT_TRUE(text) << text.error().message();
  Json j = *base::ParseJson(*text);
  EXPECT_EQ(j["address"], key.address().Hex().substr(2));
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID the version digit follows 8 + 1 + 4 + 1 characters,
  // which is index 14.
  EXPECT_EQ(j["id"].get<std::string>()[14], '4');
  const Json& crypto = j["crypto"];
  EXPECT_EQ(crypto["cipher"], "aes-128-ctr");
  EXPECT_EQ(crypto["cipherparams"]["iv"].get<std::string>().size(), 32u);
  EXPECT_EQ(crypto["ciphertext"].get<std::string>().size(), 64u);
  EXPECT_EQ(crypto["kdf"], "scrypt");
  // The whole object is compared, so a missing or additional member would fail as well. The salt
  // is random and is therefore spliced in from the file, with its length checked separately.
  EXPECT_EQ(crypto["kdfparams"], Json::parse(R"({"dklen":32,"n":4096,"p":6,"r":8,"salt":")" +
                                             crypto["kdfparams"]["salt"].get<std::string>() + "\"}"));
  EXPECT_EQ(crypto["kdfparams"]["salt"].get<std::string>().size(), 64u);
  EXPECT_EQ(crypto["mac"].get<std::string>().size(), 64u);
  // The key's own digits must not appear anywhere in the file.
  EXPECT_EQ(text->find(key.RevealHex()), std::string::npos);

  auto back = DecryptKey(base::Ctx::Background(), *text, "pw", kdf);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->bytes(), key.bytes());
  // One derivation to write the file and one to read it.
  EXPECT_EQ(kdf.calls(), 2);

  // Two files of one key share nothing but the address.
  Json again = *base::ParseJson(*EncryptKey(key, "pw", kLightScrypt, kdf));
  EXPECT_NE(again["id"], j["id"]);
  EXPECT_NE(again["crypto"]["kdfparams"]["salt"], crypto["kdfparams"]["salt"]);
  EXPECT_NE(again["crypto"]["ciphertext"], crypto["ciphertext"]);
}

TEST(Keystore, AnyPasswordWorksTheEmptyOneIncluded) {
  auto key = PrivateKey::Generate();
  // The last password is given with its length, 10, because a string_view built from the bare
  // literal would stop at the zero byte. The empty one runs HMAC with a key of no bytes.
  for (std::string_view password : {std::string_view(""), std::string_view("pässwörd 🔑"), std::string_view("nul\0inside", 10)}) {
    auto text = *EncryptKey(key, password, kLightScrypt);
    auto back = DecryptKey(base::Ctx::Background(), text, password);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->address(), key.address());
  }
}

TEST(Keystore, WrongPasswordOrDamagedCipherTextIsTheSentinel) {
  auto key = PrivateKey::Generate();
  std::string text = *EncryptKey(key, "right", kLightScrypt);
  auto wrong = DecryptKey(base::Ctx::Background(), text, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrDecrypt));
  EXPECT_EQ(wrong.error().message(), "could not decrypt key with given password");

  Json j = *base::ParseJson(text);
  std::string ct = j["crypto"]["ciphertext"];
  // Swaps one digit for another, so the text is still 64 hex digits and passes the format checks;
  // only the MAC can notice the change.
  ct[10] = ct[10] == '0' ? '1' : '0';
  j["crypto"]["ciphertext"] = ct;
  auto damaged = DecryptKey(base::Ctx::Background(), base::Dump(j), "right");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Is(kErrDecrypt));
}

TEST(Keystore, ReadsFilesOtherWalletsWrite) {
  auto key = PrivateKey::Generate();
  Json j = *base::ParseJson(*EncryptKey(key, "pw", kLightScrypt));
  // The object is copied and the original removed, so only the capitalised name is left and the
  // fallback lookup is what finds it.
  j["Crypto"] = j["crypto"];
  j.erase("crypto");
  // Unknown members, at the top level and inside the crypto object, must not disturb reading.
  j["x-wallet"] = Json{{"client", "other"}, {"path", "m/44'/60'/0'/0/0"}};
  j["Crypto"]["extra"] = 1;
  j["crypto_extra"] = nullptr;
  auto back = DecryptKey(base::Ctx::Background(), base::Dump(j), "pw");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->address(), key.address());
}

// Every bound a file's parameters must keep, each refused before anything is derived.
TEST(Keystore, KdfParametersOutsideTheBoundsAreRefusedBeforeDerivation) {
  const std::string scrypt_file = *EncryptKey(PrivateKey::Generate(), "pw", kLightScrypt);
  // A fixed file, since EncryptKey writes scrypt only. It does not have to open: the tests below
  // expect either a refusal or a MAC failure.
  const std::string pbkdf2_file = R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"6087dab2f9fdbbfaddc31a909735c1e6"},
      "ciphertext":"5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46","kdf":"pbkdf2",
      "kdfparams":{"c":262144,"dklen":32,"prf":"hmac-sha256","salt":"ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},
      "mac":"517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"},"version":3})";
  // One change to one file: `pointer` names the member of `file` to overwrite with `value`, and
  // `error` is the text expected after the common prefix.
  struct Case {
    std::string name;
    const std::string* file;
    std::string pointer;
    Json value;
    std::string error;
  };
  // Each value breaks one rule while the rest of the file stays good. With n = 4096 and r = 8, p =
  // 2^20 gives 1024 * (4096 + 1048576) = 1077936128 bytes, just past 1 GiB. For p = 1000 the
  // memory is about 5 MB, but 8 * 4096 * 8 * 1000 = 262144000 blocks is past the limit of
  // 67108864. The 2 * 10^7 rounds cost 80000000.
  const std::vector<Case> cases = {
      {"n 2^21", &scrypt_file, "/crypto/kdfparams/n", 1 << 21, "scrypt n must be a power of two from 2 to 2^20"},
      {"n 3", &scrypt_file, "/crypto/kdfparams/n", 3, "scrypt n must be a power of two from 2 to 2^20"},
      {"n 1", &scrypt_file, "/crypto/kdfparams/n", 1, "scrypt n must be a power of two from 2 to 2^20"},
      {"n 2^64", &scrypt_file, "/crypto/kdfparams/n", 18446744073709551615.0 * 2,
       "kdfparams n must be a non-negative integer"},
      {"r 0", &scrypt_file, "/crypto/kdfparams/r", 0, "scrypt r must be at least 1"},
      {"p 0", &scrypt_file, "/crypto/kdfparams/p", 0, "scrypt p must be at least 1"},
      {"r negative", &scrypt_file, "/crypto/kdfparams/r", -8, "kdfparams r must be a non-negative integer"},
      {"memory past 1 GiB", &scrypt_file, "/crypto/kdfparams/r", 65536, "scrypt memory 128 * r * (n + p) exceeds 1 GiB"},
      // The lanes beside the table count: n is small, p makes the memory.
      {"lanes past 1 GiB", &scrypt_file, "/crypto/kdfparams/p", 1 << 20, "scrypt memory 128 * r * (n + p) exceeds 1 GiB"},
      {"r * p past the work limit", &scrypt_file, "/crypto/kdfparams/p", 1000,
       "key derivation work exceeds 2^26 hash blocks"},
      // Its first step hashes the salt 4 * p * r times: a 16 KiB salt made an unlock of 150 s.
      {"salt 16 KiB", &scrypt_file, "/crypto/kdfparams/salt", std::string(32768, 'a'),
       "kdfparams salt must be at most 64 bytes"},
      {"salt 65 bytes", &pbkdf2_file, "/crypto/kdfparams/salt", std::string(130, 'a'),
       "kdfparams salt must be at most 64 bytes"},
      {"dklen 16", &scrypt_file, "/crypto/kdfparams/dklen", 16, "kdfparams dklen must be from 32 to 64"},
      {"dklen 65", &scrypt_file, "/crypto/kdfparams/dklen", 65, "kdfparams dklen must be from 32 to 64"},
      {"unknown kdf", &scrypt_file, "/crypto/kdf", "argon2id", "kdf \"argon2id\" not supported"},
      {"aes-128-cbc", &scrypt_file, "/crypto/cipher", "aes-128-cbc", "cipher \"aes-128-cbc\" not supported"},
      {"15-byte IV", &scrypt_file, "/crypto/cipherparams/iv", "000102030405060708090a0b0c0d0e",
       "cipherparams.iv must be 16 bytes"},
      {"31-byte MAC", &scrypt_file, "/crypto/mac", std::string(62, 'a'), "crypto.mac must be 32 bytes"},
      {"version 1", &scrypt_file, "/version", 1, "version must be 3"},
      {"10^8 rounds", &pbkdf2_file, "/crypto/kdfparams/c", 100000000, "key derivation work exceeds 2^26 hash blocks"},
      {"2 * 10^7 rounds", &pbkdf2_file, "/crypto/kdfparams/c", 20000000, "key derivation work exceeds 2^26 hash blocks"},
      {"0 rounds", &pbkdf2_file, "/crypto/kdfparams/c", 0, "pbkdf2 c must be at least 1"},
      {"hmac-sha512", &pbkdf2_file, "/crypto/kdfparams/prf", "hmac-sha512", "pbkdf2 prf \"hmac-sha512\" not supported"},
  };
  // The fake does no work, but a call to it is still counted; the check for zero calls after both
  // loops depends on that.
  CountingKdf kdf(false);
  for (const Case& c : cases) {
    Json j = *base::ParseJson(*c.file);
    j[Json::json_pointer(c.pointer)] = c.value;
    auto r = DecryptKey(base::Ctx::Background(), base::Dump(j), "pw", kdf);
    ASSERT_FALSE(r) << c.name;
    // The full text is compared, so a case refused by some other rule than the one it names fails
    // the test.
    EXPECT_EQ(r.error().message(), "invalid keystore: " + c.error) << c.name;
  }
  // Sets whose parts each pass but whose whole cost does not.
  const std::vector<std::pair<Json, std::string>> sets = {
      {Json{{"n", 1 << 19}, {"r", 8}, {"p", 2}}, "key derivation work exceeds 2^26 hash blocks"},
      // Exactly 1 GiB of table once passed; its lanes make it more.
      {Json{{"n", 1 << 20}, {"r", 8}, {"p", 1}}, "scrypt memory 128 * r * (n + p) exceeds 1 GiB"},
      {Json{{"n", 2}, {"r", 1 << 16}, {"p", 1 << 7}}, "scrypt memory 128 * r * (n + p) exceeds 1 GiB"},
  };
  // In the first set ROMix alone costs 8 * 2^19 * 8 * 2 = 2^26 blocks, exactly the limit, and the
  // PBKDF2 steps push it over. The second needs 1024 * (2^20 + 1) bytes, 1 GiB and 1024 more. The
  // third has a tiny n, but 128 * 65536 * (2 + 128) = 1090519040 bytes.
  for (const auto& [patch, error] : sets) {
    Json j = *base::ParseJson(scrypt_file);
    // Replaces only the members named in the patch; the salt and dklen stay as written.
    j["crypto"]["kdfparams"].update(patch);
    auto r = DecryptKey(base::Ctx::Background(), base::Dump(j), "pw", kdf);
    ASSERT_FALSE(r) << base::Dump(patch);
    EXPECT_EQ(r.error().message(), "invalid keystore: " + error) << base::Dump(patch);
  }
  // Nothing in either loop above may have reached the derivation.
  EXPECT_EQ(kdf.calls(), 0);

  // What common clients write stays inside the bounds (the fake derivation then fails the MAC).
  struct Accepted {
    std::string name;
    const std::string* file;
    Json patch;
  };
  // These lie inside the limits, some well up the range: 2^19/8/1 costs a little over half of the
  // allowed work, and 10^7 PBKDF2 rounds cost 40000000 of 67108864 blocks.
  const std::vector<Accepted> accepted = {
      {"scrypt 2^18/8/1", &scrypt_file, Json{{"n", 262144}, {"r", 8}, {"p", 1}}},
      {"scrypt 2^17/8/1", &scrypt_file, Json{{"n", 131072}, {"r", 8}, {"p", 1}}},
      {"scrypt 2^12/8/6", &scrypt_file, Json{{"n", 4096}, {"r", 8}, {"p", 6}}},
      {"scrypt 2^19/8/1", &scrypt_file, Json{{"n", 1 << 19}, {"r", 8}, {"p", 1}}},
      {"scrypt 2/256/1024, 64-byte salt", &scrypt_file,
       Json{{"n", 2}, {"r", 256}, {"p", 1024}, {"salt", std::string(128, 'a')}}},
      {"pbkdf2 262144", &pbkdf2_file, Json{{"c", 262144}}},
      {"pbkdf2 10^7", &pbkdf2_file, Json{{"c", 10000000}}},
  };
  for (const Accepted& a : accepted) {
    Json j = *base::ParseJson(*a.file);
    j["crypto"]["kdfparams"].update(a.patch);
    auto r = DecryptKey(base::Ctx::Background(), base::Dump(j), "pw", kdf);
    ASSERT_FALSE(r);
    // Reaching the sentinel proves that the parameters were accepted, since it is returned only
    // after the derivation and the MAC comparison. A refusal would carry the "invalid keystore"
    // text.
    EXPECT_TRUE(r.error().Is(kErrDecrypt)) << a.name << ": " << r.error().message();
  }
  // The earlier cases left the count at zero, so it must now equal the number of accepted files,
  // one derivation each.
  EXPECT_EQ(kdf.calls(), static_cast<int>(accepted.size()));
}

// The derivations are our own (so that they can stop): they must give what Botan's give,
// over several lanes, wide blocks, two output blocks and long salts.
TEST(Keystore, DerivationsAgreeWithBotan) {
  struct Case {
    KdfParams params;
    std::string password;
  };
  const Bytes salt(64, 0x5a);
  // The cases aim at the edges of the loops: dklen 48 cuts the second output block to 16 bytes,
  // one round skips the inner PBKDF2 loop, 5000 rounds pass the context check at 4096, and a
  // 100-byte password is longer than SHA-256's 64-byte block, so HMAC hashes it first.
  const std::vector<Case> cases = {
      {{.kind = KdfParams::Kind::kScrypt, .scrypt = {.n = 16, .r = 1, .p = 1}, .dklen = 32, .salt = {1, 2, 3}}, "pw"},
      {{.kind = KdfParams::Kind::kScrypt, .scrypt = {.n = 1024, .r = 8, .p = 16}, .dklen = 64, .salt = {'N', 'a', 'C', 'l'}},
       "password"},
      {{.kind = KdfParams::Kind::kScrypt, .scrypt = {.n = 2, .r = 3, .p = 5}, .dklen = 48, .salt = salt}, ""},
      {{.kind = KdfParams::Kind::kPbkdf2, .scrypt = {}, .rounds = 1, .dklen = 32, .salt = salt}, "pw"},
      {{.kind = KdfParams::Kind::kPbkdf2, .scrypt = {}, .rounds = 5000, .dklen = 64, .salt = {9}}, std::string(100, 'k')},
  };
  for (const Case& c : cases) {
    SecureBytes ours(c.params.dklen), theirs(c.params.dklen);
    // Called directly, without the parameter check and the slots that DecryptKey puts around a
    // derivation.
    ASSERT_TRUE(DefaultKdf().Derive(base::Ctx::Background(), c.params, c.password, ours));
    // from_params takes n, r and p in that order for scrypt, and the iteration count for PBKDF2.
    auto hash = c.params.kind == KdfParams::Kind::kScrypt
                    ? Botan::PasswordHashFamily::create_or_throw("Scrypt")->from_params(c.params.scrypt.n, c.params.scrypt.r,
                                                                                        c.params.scrypt.p)
                    : Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-256)")->from_params(c.params.rounds);
    hash->derive_key(theirs.data(), theirs.size(), c.password.data(), c.password.size(), c.params.salt.data(),
                     c.params.salt.size());
    EXPECT_EQ(ours, theirs) << "n " << c.params.scrypt.n << " r " << c.params.scrypt.r << " c " << c.params.rounds;
  }
}

// Cancels the caller's context as the derivation begins, then runs the real one: it must
// notice and stop instead of running to its end.
class CancellingKdf final : public Kdf {
 public:
  explicit CancellingKdf(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  base::Status Derive(const base::Ctx& ctx, const KdfParams& params, std::string_view password,
                      std::span<std::uint8_t> out) const override {
    // By now the slot has been acquired with a live context, so the error the caller sees has to
    // come from the checks inside the derivation.
    cancel_();
    return DefaultKdf().Derive(ctx, params, password, out);
  }

 private:
  base::CancelFunc cancel_;
};

// Holds every derivation until released, telling how many are held.
class HoldingKdf final : public Kdf {
 public:
  base::Status Derive(const base::Ctx&, const KdfParams&, std::string_view, std::span<std::uint8_t>) const override {
    std::unique_lock lock(mu_);
    // The count is raised under the lock before the wait begins; the notification is for WaitHeld,
    // which sleeps on the same condition variable.
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return base::Ok();
  }
  // Returns once `n` derivations are held, or after ten seconds at the latest, so a test whose
  // derivations do not start goes on instead of hanging.
  void WaitHeld(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
  }
  void Release() const {
    std::lock_guard lock(mu_);
    // Stays true, so a derivation that arrives after the release returns at once.
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int held_ = 0;          // guarded by mu_
  mutable bool released_ = false;  // guarded by mu_
};

TEST(Keystore, ADerivationEndsWithItsContext) {
  const PrivateKey key = PrivateKey::Generate();
  Json standard = *base::ParseJson(*EncryptKey(key, "pw", kLightScrypt));
  // The file was encrypted under the light parameters, so with these it can no longer open. That
  // does no harm, as the derivation is meant to stop before the MAC is looked at.
  standard["crypto"]["kdfparams"].update(Json{{"n", 262144}, {"r", 8}, {"p", 1}});
  Json pbkdf2 = standard;
  pbkdf2["crypto"]["kdf"] = "pbkdf2";
  // Ten million rounds stay within the work limit, so the file is not refused up front and the
  // derivation does begin.
  pbkdf2["crypto"]["kdfparams"] = Json{{"c", 10000000}, {"dklen", 32}, {"prf", "hmac-sha256"}, {"salt", "00"}};
  for (const Json& file : {standard, pbkdf2}) {
    auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
    CancellingKdf kdf(cancel);
    auto r = DecryptKey(ctx, base::Dump(file), "pw", kdf);
    ASSERT_FALSE(r);
    // Had the derivation run to its end, the altered parameters would have failed the MAC with
    // kErrDecrypt; the cancellation error shows that it stopped early.
    EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().message();
  }

  // A caller waiting for one of the two slots stops waiting when its context ends.
  HoldingKdf holding;
  std::vector<std::thread> holders;
  const std::string light = *EncryptKey(key, "pw", kLightScrypt);
  // These two threads take both slots and stay inside Derive until Release.
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] { (void)DecryptKey(base::Ctx::Background(), light, "pw", holding); });
  }
  // Without this wait the third caller could get a slot before the holders do, and would then sit
  // in the fake derivation, which ignores its context.
  holding.WaitHeld(2);
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // An explicit async launch runs the call on its own thread; a deferred one would not start
  // before get(). The context is copied into the task.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return DecryptKey(ctx, light, "pw", holding); });
  // May come before or after the task starts to wait. Either way no slot is free, so Acquire ends
  // with the context's error.
  cancel();
  // Collected while the slots are still held, so the call can have returned only because of the
  // cancellation.
  auto r = waiting.get();
  holding.Release();
  // Joined before the assertions, because a failed ASSERT leaves the function and destroying a
  // thread that is still joinable ends the process.
  for (auto& t : holders) t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().message();
}

// A file's "address", when it names one, must be the decrypted key's.
TEST(Keystore, TheNamedAddressMustBeTheKeys) {
  const PrivateKey key = PrivateKey::Generate();
  const std::string file = *EncryptKey(key, "pw", kLightScrypt);
  struct Case {
    std::string name;
    std::optional<Json> address;  // absent: the member is removed
    std::string error;            // empty: opens
  };
  // The cases without an error open the file: 40 bare digits, mixed case with "0x", and null,
  // which DecryptKey treats as no address. Another key's address is well formed and is refused
  // only after decryption, while "zz" and 7 fail before the derivation.
  const std::vector<Case> cases = {
      {"as written", std::nullopt, ""},
      {"checksummed with 0x", Json(ChecksumHex(key.address())), ""},
      {"absent", Json(nullptr), ""},
      {"another key's", Json(PrivateKey::Generate().address().Hex().substr(2)),
       "invalid keystore: address does not match the key it holds"},
      {"not hex", Json("zz"), "invalid keystore: address must be 40 hex digits"},
      {"a number", Json(7), "invalid keystore: address must be 40 hex digits"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failure messages from this round, the ones without a text of their
    // own included.
    SCOPED_TRACE(c.name);
    Json j = *base::ParseJson(file);
    // Without a value the file keeps the address EncryptKey wrote.
    if (c.address) j["address"] = *c.address;
    auto r = DecryptKey(base::Ctx::Background(), base::Dump(j), "pw");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->bytes(), key.bytes());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Keystore, MalformedFilesFailWithoutDerivation) {
  CountingKdf kdf(false);
  // The texts fail at different depths: the empty one and "not json" in the parser, "[]" for not
  // being an object, the next for its lack of a crypto object, and the last for its lack of a
  // cipher.
  for (std::string_view text : {"", "[]", "{\"version\":3}", "{\"version\":3,\"crypto\":{}}", "not json"}) {
    auto r = DecryptKey(base::Ctx::Background(), text, "pw", kdf);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid keystore: ")) << r.error().message();
  }
  EXPECT_EQ(kdf.calls(), 0);
}

TEST(Keystore, AtMostTwoDerivationsAtOnce) {
  CountingKdf kdf;
  constexpr int kThreads = 8;
  std::vector<PrivateKey> keys;
  // The keys are made before the threads start, so the vector is only read while they run and
  // needs no lock.
  for (int i = 0; i < kThreads; ++i) keys.push_back(PrivateKey::Generate());
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      std::string password = "password " + std::to_string(i);
      auto text = EncryptKey(keys[static_cast<std::size_t>(i)], password, kLightScrypt, kdf);
      // A failure is not reported from the thread; it leaves `right` short of kThreads, which the
      // check after the joins catches.
      if (!text) return;
      auto back = DecryptKey(base::Ctx::Background(), *text, password, kdf);
      if (back && back->bytes() == keys[static_cast<std::size_t>(i)].bytes()) right.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads);
  // Each of the eight threads derives once to write and once to read, 16 in all.
  EXPECT_EQ(kdf.calls(), 2 * kThreads);
  // Eight threads compete for the two slots. The lower bound is 1 and not 2, because the scheduler
  // may happen never to let two derivations overlap.
  EXPECT_LE(kdf.max_running(), 2);
  EXPECT_GE(kdf.max_running(), 1);
}

}  // namespace
}  // namespace pelto::eth
