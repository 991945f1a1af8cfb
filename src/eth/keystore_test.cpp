#include <atomic>
#include <thread>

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
  base::Status Derive(const KdfParams& params, std::string_view password, std::span<std::uint8_t> out) const override {
    calls_.fetch_add(1);
    int now = running_.fetch_add(1) + 1;
    int seen = max_running_.load();
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    base::Status st = real_ ? DefaultKdf().Derive(params, password, out) : base::Ok();
    running_.fetch_sub(1);
    return st;
  }
  int calls() const { return calls_.load(); }
  int max_running() const { return max_running_.load(); }

 private:
  bool real_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> running_{0};
  mutable std::atomic<int> max_running_{0};
};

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
  for (const Case& c : cases) {
    auto key = DecryptKey(c.json, "testpassword");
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
  EXPECT_EQ(j["id"].get<std::string>()[14], '4');
  const Json& crypto = j["crypto"];
  EXPECT_EQ(crypto["cipher"], "aes-128-ctr");
  EXPECT_EQ(crypto["cipherparams"]["iv"].get<std::string>().size(), 32u);
  EXPECT_EQ(crypto["ciphertext"].get<std::string>().size(), 64u);
  EXPECT_EQ(crypto["kdf"], "scrypt");
  EXPECT_EQ(crypto["kdfparams"], Json::parse(R"({"dklen":32,"n":4096,"p":6,"r":8,"salt":")" +
                                             crypto["kdfparams"]["salt"].get<std::string>() + "\"}"));
  EXPECT_EQ(crypto["kdfparams"]["salt"].get<std::string>().size(), 64u);
  EXPECT_EQ(crypto["mac"].get<std::string>().size(), 64u);
  EXPECT_EQ(text->find(key.RevealHex()), std::string::npos);

  auto back = DecryptKey(*text, "pw", kdf);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->bytes(), key.bytes());
  EXPECT_EQ(kdf.calls(), 2);

  // Two files of one key share nothing but the address.
  Json again = *base::ParseJson(*EncryptKey(key, "pw", kLightScrypt, kdf));
  EXPECT_NE(again["id"], j["id"]);
  EXPECT_NE(again["crypto"]["kdfparams"]["salt"], crypto["kdfparams"]["salt"]);
  EXPECT_NE(again["crypto"]["ciphertext"], crypto["ciphertext"]);
}

TEST(Keystore, AnyPasswordWorksTheEmptyOneIncluded) {
  auto key = PrivateKey::Generate();
  for (std::string_view password : {std::string_view(""), std::string_view("pässwörd 🔑"), std::string_view("nul\0inside", 10)}) {
    auto text = *EncryptKey(key, password, kLightScrypt);
    auto back = DecryptKey(text, password);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->address(), key.address());
  }
}

TEST(Keystore, WrongPasswordOrDamagedCipherTextIsTheSentinel) {
  auto key = PrivateKey::Generate();
  std::string text = *EncryptKey(key, "right", kLightScrypt);
  auto wrong = DecryptKey(text, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrDecrypt));
  EXPECT_EQ(wrong.error().message(), "could not decrypt key with given password");

  Json j = *base::ParseJson(text);
  std::string ct = j["crypto"]["ciphertext"];
  ct[10] = ct[10] == '0' ? '1' : '0';
  j["crypto"]["ciphertext"] = ct;
  auto damaged = DecryptKey(base::Dump(j), "right");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().Is(kErrDecrypt));
}

TEST(Keystore, ReadsFilesOtherWalletsWrite) {
  auto key = PrivateKey::Generate();
  Json j = *base::ParseJson(*EncryptKey(key, "pw", kLightScrypt));
  j["Crypto"] = j["crypto"];
  j.erase("crypto");
  j["x-wallet"] = Json{{"client", "other"}, {"path", "m/44'/60'/0'/0/0"}};
  j["Crypto"]["extra"] = 1;
  j["crypto_extra"] = nullptr;
  auto back = DecryptKey(base::Dump(j), "pw");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->address(), key.address());
}

// Every bound a file's parameters must keep, each refused before anything is derived.
TEST(Keystore, KdfParametersOutsideTheBoundsAreRefusedBeforeDerivation) {
  const std::string scrypt_file = *EncryptKey(PrivateKey::Generate(), "pw", kLightScrypt);
  const std::string pbkdf2_file = R"({"crypto":{"cipher":"aes-128-ctr","cipherparams":{"iv":"6087dab2f9fdbbfaddc31a909735c1e6"},
      "ciphertext":"5318b4d5bcd28de64ee5559e671353e16f075ecae9f99c7a79a38af5f869aa46","kdf":"pbkdf2",
      "kdfparams":{"c":262144,"dklen":32,"prf":"hmac-sha256","salt":"ae3cd4e7013836a3df6bd7241b12db061dbe2c6785853cce422d148a624ce0bd"},
      "mac":"517ead924a9d0dc3124507e3393d175ce3ff7c1e96529c6c555ce9e51205e9b2"},"version":3})";
  struct Case {
    std::string name;
    const std::string* file;
    std::string pointer;
    Json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"n 2^21", &scrypt_file, "/crypto/kdfparams/n", 1 << 21, "scrypt n must be a power of two from 2 to 2^20"},
      {"n 3", &scrypt_file, "/crypto/kdfparams/n", 3, "scrypt n must be a power of two from 2 to 2^20"},
      {"n 1", &scrypt_file, "/crypto/kdfparams/n", 1, "scrypt n must be a power of two from 2 to 2^20"},
      {"n 2^64", &scrypt_file, "/crypto/kdfparams/n", 18446744073709551615.0 * 2,
       "kdfparams n must be a non-negative integer"},
      {"r 0", &scrypt_file, "/crypto/kdfparams/r", 0, "scrypt r must be at least 1"},
      {"p 0", &scrypt_file, "/crypto/kdfparams/p", 0, "scrypt p must be at least 1"},
      {"r negative", &scrypt_file, "/crypto/kdfparams/r", -8, "kdfparams r must be a non-negative integer"},
      {"memory past 1 GiB", &scrypt_file, "/crypto/kdfparams/r", 65536, "scrypt memory 128 * r * n exceeds 1 GiB"},
      {"r * p past the limit", &scrypt_file, "/crypto/kdfparams/p", 1000, "scrypt work n * r * p exceeds 2^24"},
      {"dklen 16", &scrypt_file, "/crypto/kdfparams/dklen", 16, "kdfparams dklen must be from 32 to 64"},
      {"dklen 65", &scrypt_file, "/crypto/kdfparams/dklen", 65, "kdfparams dklen must be from 32 to 64"},
      {"unknown kdf", &scrypt_file, "/crypto/kdf", "argon2id", "kdf \"argon2id\" not supported"},
      {"aes-128-cbc", &scrypt_file, "/crypto/cipher", "aes-128-cbc", "cipher \"aes-128-cbc\" not supported"},
      {"15-byte IV", &scrypt_file, "/crypto/cipherparams/iv", "000102030405060708090a0b0c0d0e",
       "cipherparams.iv must be 16 bytes"},
      {"31-byte MAC", &scrypt_file, "/crypto/mac", std::string(62, 'a'), "crypto.mac must be 32 bytes"},
      {"version 1", &scrypt_file, "/version", 1, "version must be 3"},
      {"10^8 rounds", &pbkdf2_file, "/crypto/kdfparams/c", 100000000, "pbkdf2 c must be from 1 to 10000000"},
      {"0 rounds", &pbkdf2_file, "/crypto/kdfparams/c", 0, "pbkdf2 c must be from 1 to 10000000"},
      {"hmac-sha512", &pbkdf2_file, "/crypto/kdfparams/prf", "hmac-sha512", "pbkdf2 prf \"hmac-sha512\" not supported"},
  };
  CountingKdf kdf(false);
  for (const Case& c : cases) {
    Json j = *base::ParseJson(*c.file);
    j[Json::json_pointer(c.pointer)] = c.value;
    auto r = DecryptKey(base::Dump(j), "pw", kdf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "invalid keystore: " + c.error) << c.name;
  }
  EXPECT_EQ(kdf.calls(), 0);

  // What common clients write stays inside the bounds (the fake derivation then fails the MAC).
  struct Accepted {
    std::string name;
    const std::string* file;
    Json patch;
  };
  const std::vector<Accepted> accepted = {
      {"scrypt 2^18/8/1", &scrypt_file, Json{{"n", 262144}, {"r", 8}, {"p", 1}}},
      {"scrypt 2^17/8/1", &scrypt_file, Json{{"n", 131072}, {"r", 8}, {"p", 1}}},
      {"scrypt 2^12/8/6", &scrypt_file, Json{{"n", 4096}, {"r", 8}, {"p", 6}}},
      {"scrypt 2^20/8/1", &scrypt_file, Json{{"n", 1 << 20}, {"r", 8}, {"p", 1}}},
      {"pbkdf2 262144", &pbkdf2_file, Json{{"c", 262144}}},
  };
  for (const Accepted& a : accepted) {
    Json j = *base::ParseJson(*a.file);
    j["crypto"]["kdfparams"].update(a.patch);
    auto r = DecryptKey(base::Dump(j), "pw", kdf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrDecrypt)) << a.name << ": " << r.error().message();
  }
  EXPECT_EQ(kdf.calls(), static_cast<int>(accepted.size()));
}

TEST(Keystore, MalformedFilesFailWithoutDerivation) {
  CountingKdf kdf(false);
  for (std::string_view text : {"", "[]", "{\"version\":3}", "{\"version\":3,\"crypto\":{}}", "not json"}) {
    auto r = DecryptKey(text, "pw", kdf);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid keystore: ")) << r.error().message();
  }
  EXPECT_EQ(kdf.calls(), 0);
}

TEST(Keystore, AtMostTwoDerivationsAtOnce) {
  CountingKdf kdf;
  constexpr int kThreads = 8;
  std::vector<PrivateKey> keys;
  for (int i = 0; i < kThreads; ++i) keys.push_back(PrivateKey::Generate());
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string password = "password " + std::to_string(i);
      auto text = EncryptKey(keys[static_cast<std::size_t>(i)], password, kLightScrypt, kdf);
      if (!text) return;
      auto back = DecryptKey(*text, password, kdf);
      if (back && back->bytes() == keys[static_cast<std::size_t>(i)].bytes()) right.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads);
  EXPECT_EQ(kdf.calls(), 2 * kThreads);
  EXPECT_LE(kdf.max_running(), 2);
  EXPECT_GE(kdf.max_running(), 1);
}

}  // namespace
}  // namespace pelto::eth
