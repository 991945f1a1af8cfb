/*
 * Runs the account store against real files in a temporary folder, from storing a key through
 * verifying, recording and listing to unlocking and signing. The fixture hands its file system and
 * key derivation to Accounts by pointer, so a test can set a fault or reset the counter after
 * construction and the next call sees it. Failures are checked on three sides: the returned error,
 * the lines in the capture sink and what is left on disk. The last test needs a local Anvil node,
 * which judges the signatures independently of this code.
 */
#include "quillon/accounts/accounts.h"

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/testing/anvil.h"
#include "testkit/capture_sink.h"
#include "testkit/forwarding_fs.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::accounts {
namespace {

namespace fs = std::filesystem;

// These three belong together: kChecksum and kLower spell the address of kKey in two ways, so a
// new key needs both replaced. Keystore files are named by the checksum spelling, while
// VerifyKeystore returns the lower-case one.
constexpr std::string_view kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr std::string_view kChecksum = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
constexpr std::string_view kLower = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";

// A file that cannot be opened reads as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file
// with st_mode 0100600 gives 0600. If stat fails, the expectation fails and the zeroed struct
// gives 0.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The default derivation, counted, and failing from the `fail_from`-th call on.
class CountingKdf final : public eth::Kdf {
 public:
  base::Status Derive(const base::Ctx& ctx, const eth::KdfParams& params, std::string_view password,
                      std::span<std::uint8_t> out) const override {
    // The current call is counted first, so n starts at 1 and refused calls count too. With
    // fail_from = 2 the first call since the last reset of `calls` goes through and the second is
    // refused.
    const int n = ++calls;
    if (fail_from > 0 && n >= fail_from) return base::Fail("derivation refused");
    return eth::DefaultKdf().Derive(ctx, params, password, out);
  }
  mutable std::atomic<int> calls{0};
  // 0 turns the refusals off.
  int fail_from = 0;
};

// The real file system; exclusive creates in `full_folder` stop half-way as a full disk
// does, and reads of `unreadable` are refused.
class FaultFs final : public testkit::ForwardingFileSystem {
 public:
  base::Status CreateFile(const std::string& p, std::string_view data, mode_t perm) const override {
    // Compares the spelling of the direct parent only: with the data folder as full_folder, a
    // write into its keystores subfolder still succeeds. A temporary file made beside its target
    // is caught like the target itself.
    if (!full_folder.empty() && fs::path(p).parent_path() == full_folder) {
      (void)real().CreateFile(p, data.substr(0, data.size() / 2), perm);
      // Half of the data is really on disk by now, so the caller has something to clean up; a bare
      // error would not show whether it does.
      return base::Fail(base::FsFailure("write", p, ENOSPC));
    }
    return real().CreateFile(p, data, perm);
  }
  base::Result<std::string> ReadFile(const std::string& p, std::size_t max) const override {
    // Matched by the exact path string, so the entry must be spelled as the caller will spell it.
    if (unreadable.contains(p)) return base::Fail(base::FsFailure("open", p, EACCES));
    return real().ReadFile(p, max);
  }
  std::string full_folder;
  std::set<std::string> unreadable;
};

class AccountsTest : public ::testing::Test {
 protected:
  // The folder strings are taken here, so a test that moves folder_ has to do it before calling
  // Make.
  Accounts Make(eth::ScryptParams scrypt = eth::kLightScrypt) {
    return Accounts({.folder = folder_.string(),
                     .keystores = (folder_ / "keystores").string(),
                     .fs = &fs_,
                     .sink = sink_,
                     .scrypt = scrypt,
                     .kdf = &kdf_});
  }
  // Sorted because directory iteration has no fixed order. A missing folder gives the same empty
  // list as an empty one.
  std::vector<std::string> Names(const fs::path& p) {
    std::vector<std::string> out;
    if (!fs::exists(p)) return out;
    for (const auto& e : fs::directory_iterator(p)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir dir_{"accounts"};
  // Built from dir_, which therefore has to be declared first. Neither "data" nor "quillon" is
  // created here, so tests also cover a first run without them.
  fs::path folder_ = dir_ / "data" / "quillon";
  FaultFs fs_;
  CountingKdf kdf_;
  std::shared_ptr<testkit::CaptureSink> sink_ = std::make_shared<testkit::CaptureSink>();
};

// The wallet's order: store, verify, record, unlock; then the listing.
TEST_F(AccountsTest, CreateAWalletAndListIt) {
  // Under mask 022 a file created with 0666 would end as 0644 and a folder as 0755, so the private
  // modes expected below cannot come from the caller's mask.
  const mode_t old_mask = ::umask(022);
  Accounts accounts = Make();
  auto path = accounts.StorePrivateKeyWithKeystore(kKey, "pw");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (folder_ / "keystores" / (std::string(kChecksum) + ".json")).string());
  EXPECT_EQ(kdf_.calls, 2);  // the encryption and the read-back
  EXPECT_EQ(accounts.VerifyKeystore(*path), kLower);

  const AccDesc record{.address = std::string(kLower), .kind = "keystore", .keypath = *path, .desc = "main"};
  ASSERT_TRUE(accounts.StoreAccountRecord(record));
  const fs::path record_file = folder_ / (std::string(kLower) + ".json");
  // Compared as a whole, which fixes the member order and the capitalised names, and shows that
  // the empty Derpath is written out, not dropped.
  EXPECT_EQ(Read(record_file), R"({"Address":")" + std::string(kLower) + R"(","Kind":"keystore","Keypath":")" + *path +
                                   R"(","Derpath":"","Desc":"main"})");

  // Private: every folder made and every file written.
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(folder_ / "keystores"), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(record_file), 0600u);
  // The missing parent was made on the way to the data folder and has to be as private as the
  // folder itself.
  EXPECT_EQ(Mode(dir_ / "data"), 0700u);

  // The keystores subfolder lies beside the record, yet it must add neither an entry here nor a
  // line to the sink.
  auto listed = accounts.GetAccounts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(std::string(kLower)), record);

  // Reset so that the count below covers the unlock alone: opening a keystore takes one
  // derivation.
  kdf_.calls = 0;
  auto account = accounts.UnlockKeystoreAccountWithPassword("pw", record);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->AddressHex(), kChecksum);
  EXPECT_EQ(kdf_.calls, 1);

  // Storing again replaces the file with a new one (a new salt), still private.
  const std::string before = Read(*path);
  ASSERT_TRUE(accounts.StorePrivateKeyWithKeystore(kKey, "pw2"));
  EXPECT_NE(Read(*path), before);
  EXPECT_EQ(Mode(*path), 0600u);
  // One name only: the second store reused the file name and left no temporary file.
  EXPECT_EQ(Names(folder_ / "keystores"), std::vector<std::string>{std::string(kChecksum) + ".json"});
  EXPECT_TRUE(sink_->lines().empty());
  ::umask(old_mask);
}

TEST_F(AccountsTest, StoreAndUnlockAtTheStandardParameters) {
  Accounts accounts = Make(eth::kStandardScrypt);
  auto path = accounts.StorePrivateKeyWithKeystore(kKey, "standard");
  ASSERT_TRUE(path) << path.error().message();
  // 262144 is 2^18; finding it in the file shows that the configured cost reached the encryption.
  // The other tests use the light parameters to stay quick.
  EXPECT_NE(Read(*path).find(R"("n":262144)"), std::string::npos) << Read(*path);
  // The key path is enough to unlock; the record's other members may stay empty.
  auto account = accounts.UnlockKeystoreAccountWithPassword("standard", {.keypath = *path});
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->AddressHex(), kChecksum);
}

TEST_F(AccountsTest, BadInputToStore) {
  Accounts accounts = Make();
  // The first key is kKey with "0x" in front, so the prefix alone gets it refused.
  for (std::string_view key : {std::string_view("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"),
                               std::string_view("zz"), std::string_view(std::string(64, '0'))}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(accounts.StorePrivateKeyWithKeystore(key, "pw"));
  }
  // The refusal comes before the costly derivation and before anything is written.
  EXPECT_EQ(kdf_.calls, 0);
  EXPECT_TRUE(Names(folder_ / "keystores").empty());
}

// A write that fails part-way leaves neither the file nor a temporary one, and an older
// keystore of the same key stays as it was.
TEST_F(AccountsTest, AFailedWriteLeavesNothingBehind) {
  Accounts accounts = Make();
  const fs::path keystores = folder_ / "keystores";
  const fs::path file = keystores / (std::string(kChecksum) + ".json");

  fs_.full_folder = keystores.string();
  auto full = accounts.StorePrivateKeyWithKeystore(kKey, "pw");
  ASSERT_FALSE(full);
  // The system's text for ENOSPC has to survive the wrapping on its way up to the caller.
  EXPECT_NE(full.error().message().find("No space left on device"), std::string::npos) << full.error().message();
  EXPECT_TRUE(Names(keystores).empty());

  fs_.full_folder.clear();
  ASSERT_TRUE(accounts.StorePrivateKeyWithKeystore(kKey, "old"));
  const std::string old = Read(file);

  // The read-back does not decrypt: the second derivation fails.
  kdf_.calls = 0;
  // Call 1 encrypts and call 2 is the read-back. Without the reset above, the earlier stores would
  // already have used up the count and the encryption itself would be refused.
  kdf_.fail_from = 2;
  auto unverified = accounts.StorePrivateKeyWithKeystore(kKey, "new");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message(), "written keystore does not open: derivation refused");
  EXPECT_EQ(Names(keystores), std::vector<std::string>{std::string(kChecksum) + ".json"});
  // Still the bytes encrypted under "old": a new keystore that does not open must not cost the
  // user the working one.
  EXPECT_EQ(Read(file), old);
  kdf_.fail_from = 0;

  // A record that cannot be written leaves nothing either.
  fs_.full_folder = folder_.string();
  EXPECT_FALSE(accounts.StoreAccountRecord({.address = std::string(kLower)}));
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"keystores"});
}

TEST_F(AccountsTest, AWrongPasswordAbortsAndTouchesNothing) {
  Accounts accounts = Make();
  auto path = accounts.StorePrivateKeyWithKeystore(kKey, "pw");
  ASSERT_TRUE(path);
  const AccDesc record{.address = std::string(kLower), .kind = "keystore", .keypath = *path, .desc = "main"};
  ASSERT_TRUE(accounts.StoreAccountRecord(record));
  const fs::path record_file = folder_ / (std::string(kLower) + ".json");
  const std::string keystore_before = Read(*path), record_before = Read(record_file);
  // Equal contents alone would not reveal a file rewritten with the same bytes; the times do.
  const auto keystore_time = fs::last_write_time(*path), record_time = fs::last_write_time(record_file);

  auto wrong = accounts.UnlockKeystoreAccountWithPassword("not it", record);
  ASSERT_FALSE(wrong);
  // Callers can recognise a wrong password by the error's identity, without comparing texts.
  EXPECT_TRUE(wrong.error().Is(eth::kErrDecrypt));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"Unlocking keystore '" + *path +
                                                     "' failed: could not decrypt key with given password. Abort!\n"});
  EXPECT_EQ(Read(*path), keystore_before);
  EXPECT_EQ(Read(record_file), record_before);
  EXPECT_EQ(fs::last_write_time(*path), keystore_time);
  EXPECT_EQ(fs::last_write_time(record_file), record_time);

  // A damaged keystore: the toolkit's own refusal, with the same line.
  std::ofstream(*path) << R"({"address":"2c7536e3605d9c16a7a3d7b1898e529396a65c23","crypto":{"kdf":"scrypt","kdfparams":{"n":3}},"version":3})";
  // The password is the right one this time, so the refusal can only come from the file. Its n of
  // 3 is no power of two and the cipher part is absent; only the start of the message is checked,
  // not which defect is named.
  auto damaged = accounts.UnlockKeystoreAccountWithPassword("pw", record);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("invalid keystore: ")) << damaged.error().message();
  EXPECT_TRUE(sink_->last().starts_with("Unlocking keystore '" + *path + "' failed: invalid keystore: ")) << sink_->last();
  EXPECT_TRUE(sink_->last().ends_with(". Abort!\n"));
}

// No password is involved: the result is "0x" plus the address member as it stands, whatever its
// length, so "abc" gives "0xabc" and an absent member gives "0x". Text that is no JSON object, or
// a missing file, is a failure.
TEST_F(AccountsTest, VerifyKeystoreReadsTheAddressOnly) {
  Accounts accounts = Make();
  fs::create_directories(folder_);
  std::ofstream(folder_ / "a.json") << R"({"address":"abc"})";
  std::ofstream(folder_ / "b.json") << R"({"version":3})";
  std::ofstream(folder_ / "c.json") << R"([1])";
  EXPECT_EQ(accounts.VerifyKeystore((folder_ / "a.json").string()), "0xabc");
  EXPECT_EQ(accounts.VerifyKeystore((folder_ / "b.json").string()), "0x");
  EXPECT_FALSE(accounts.VerifyKeystore((folder_ / "c.json").string()));
  EXPECT_FALSE(accounts.VerifyKeystore((folder_ / "missing.json").string()));
}

// Under a data folder whose own path holds 40 hex digits, so that only the file's name
// can give the key.
TEST_F(AccountsTest, GetAccountsSkipsAndReports) {
  folder_ = dir_ / ("0x" + std::string(40, 'f')) / "quillon";
  fs::create_directories(folder_);
  Accounts accounts = Make();
  // One letter for each outcome: a and b are listed, c does not parse, d cannot be read.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd');
  auto put = [&](const std::string& name, std::string_view text) { std::ofstream(folder_ / name) << text; };
  put("0x" + a + ".json", R"({"Address":"0x)" + a + R"(","Kind":"keystore","Keypath":"k","Derpath":"","Desc":"one"})");
  put(b + ".json", R"({"Address":"0x)" + b + R"(","Desc":"two"})");  // no "0x" in the name
  put("0x" + c + ".json", "{broken");
  put("0x" + d + ".json", R"({"Address":"0x)" + d + R"("})");
  put("cache.json", R"({"Data":{"k":"v"}})");
  // An address inside the text does not count; this file is passed over without a report, like the
  // other names that hold no address.
  put("addresses.json", R"({"0x1111111111111111111111111111111111111111":"mine"})");
  put("secrets.json", R"({})");
  put("notes.json", R"({"Desc":"no address in this name"})");
  put("0x" + a + ".txt", "not listed");
  // Refused through the file system object because permission bits would not stop a test run as
  // root.
  fs_.unreadable.insert((folder_ / ("0x" + d + ".json")).string());

  auto listed = accounts.GetAccounts();
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed) keys.push_back(k);
  // The order matters in this comparison: "0xaa..." sorts before "bb..." since '0' is less than
  // 'b'. The key is taken from the name as written, so b has no "0x" although its record's address
  // does.
  EXPECT_EQ(keys, (std::vector<std::string>{"0x" + a, b}));
  EXPECT_EQ(listed.at("0x" + a).desc, "one");
  EXPECT_EQ(listed.at(b).address, "0x" + b);

  const std::string broken = (folder_ / ("0x" + c + ".json")).string();
  const std::string unreadable = (folder_ / ("0x" + d + ".json")).string();
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // A parse failure names the file in the line itself, while a read failure gets the path from the
  // wrapped error. The line for c is expected before the one for d.
  EXPECT_TRUE(lines[0].starts_with("Reading account " + broken + " description failed: invalid JSON: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Ignore and continue.\n"));
  EXPECT_EQ(lines[1], "Reading account description failed: open " + unreadable +
                          ": Permission denied. Ignore and continue.\n");
}

// The result is the same as for an empty folder; only the line in the sink tells the two apart.
TEST_F(AccountsTest, GetAccountsWithoutTheFolder) {
  Accounts accounts = Make();
  EXPECT_TRUE(accounts.GetAccounts().empty());
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"Getting accounts failed: open " + folder_.string() +
                                                     ": No such file or directory.\n"});
}

// An account stored and unlocked here signs transactions, legacy and dynamic-fee, that a
// node on that chain accepts and mines.
TEST_F(AccountsTest, SignedTransactionsAreMined) {
  // With automatic mining off, a transaction waits until evm_mine is called. The chain id must
  // equal the one given to SignTx below, because it is part of what is signed.
  auto node = eth::testing::Anvil::Start({.chain_id = 1337, .auto_mine = false});
  ASSERT_TRUE(node) << node.error().message();
  const eth::PrivateKey& funded = (*node)->keys().at(5);
  Accounts accounts = Make();
  auto path = accounts.StorePrivateKeyWithKeystore(funded.RevealHex(), "pw");
  ASSERT_TRUE(path);
  auto account = accounts.UnlockKeystoreAccountWithPassword("pw", {.keypath = *path});
  ASSERT_TRUE(account);
  const eth::Address to = (*node)->keys().at(6).address();
  auto quantity = [](const base::Json& j) { return *eth::ParseQuantity(j.get<std::string>()); };
  // Doubling leaves room for the base fee to rise between the two blocks; the dynamic-fee
  // transaction uses the same figure as its cap.
  const eth::U256 gas_price = quantity(*(*node)->Call("eth_gasPrice")) * 2;
  std::uint64_t nonce = *eth::ParseQuantityU64(
      (*node)->Call("eth_getTransactionCount", base::Json::array({funded.address().Hex(), "latest"}))->get<std::string>());
  // The order follows the nonces: the second transaction can be mined only after the first. 21000
  // is the exact gas cost of a plain transfer.
  const eth::Transaction txs[] = {
      {.type = eth::TxType::kLegacy, .nonce = nonce, .gas_price = gas_price, .gas = 21000, .to = to, .value = eth::U256(7)},
      {.type = eth::TxType::kDynamicFee, .nonce = nonce + 1, .max_priority_fee_per_gas = eth::U256(1),
       .max_fee_per_gas = gas_price, .gas = 21000, .to = to, .value = eth::U256(8)},
  };
  for (const eth::Transaction& tx : txs) {
    SCOPED_TRACE(static_cast<int>(tx.type));
    auto signed_tx = account->SignTx(tx, eth::U256(1337));
    ASSERT_TRUE(signed_tx.ok()) << signed_tx.error->message();
    EXPECT_EQ(signed_tx.value.from, funded.address());
    auto hash = (*node)->Call("eth_sendRawTransaction", base::Json::array({eth::HexData(*eth::EncodeSigned(signed_tx.value.tx))}));
    ASSERT_TRUE(hash) << hash.error().message();
    // Mined on request, so the receipt is there once the call returns.
    ASSERT_TRUE((*node)->Call("evm_mine"));
    auto got = (*node)->Call("eth_getTransactionReceipt", base::Json::array({*hash}));
    ASSERT_TRUE(got) << got.error().message();
    const base::Json receipt = *got;
    ASSERT_FALSE(receipt.is_null());
    EXPECT_EQ(receipt["status"], "0x1") << receipt.dump();
    // The node recovers the sender from the signature, so a match proves that the unlocked key
    // signed this very transaction.
    EXPECT_EQ(receipt["from"], funded.address().Hex());
  }
}

}  // namespace
}  // namespace pelto::quillon::accounts
