/*
 * Checks the protection of stored secrets through the generated queries, which give opened values,
 * through plain SQL, which shows what the database holds, and on the cipher and the key file
 * directly. The SecretsTest cases work on a service that Svc() supplies, and some change the key
 * file or the stored rows to imitate an older or damaged installation. The remaining cases need no
 * database.
 */
#include <algorithm>
#include <fstream>
#include <thread>

#include "database/secrets.h"
#include "database/testing/test_support.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace g = generated;

class SecretsTest : public DatabaseTest {
 protected:
  // Reads the first column without pelto_open, so the caller sees the stored form. The
  // placeholders for no row and for NULL keep both apart from real text.
  std::string Raw(const std::string& sql) {
    std::string out = "<none>";
    auto st = Svc().DB()->Query(ctx_, sql, {}, [&](const Row& r) -> base::Result<bool> {
      out = r.IsNull(0) ? "<null>" : r.Text(0);
      return false;
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
};

TEST_F(SecretsTest, KeyVaultsNeverReachTheFileInTheClear) {
  auto& q = Svc().Queries();
  const std::string vault = R"({"openai":{"apiKey":"sk-secret"}})";
  g::UpsertUserSettingsParams u;
  u.ID = std::string(kDefaultUserId);
  u.KeyVaults = Text(vault);
  auto stored = q.UpsertUserSettings(ctx_, u);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->KeyVaults, Text(vault));
  EXPECT_EQ(q.GetUserSettings(ctx_, u.ID)->KeyVaults, Text(vault));
  std::string raw = Raw("SELECT key_vaults FROM user_settings");
  EXPECT_TRUE(raw.starts_with(kSealedMarker));
  EXPECT_EQ(raw.find("sk-secret"), std::string::npos);

  // Only General is set besides the ID; KeyVaults stays without a value, which has to mean
  // unchanged rather than cleared.
  g::UpdateUserSettingsParams keep;
  keep.ID = u.ID;
  keep.General = Text("{}");
  EXPECT_EQ(q.UpdateUserSettings(ctx_, keep)->KeyVaults, Text(vault)) << "an absent value keeps the stored one";

  g::CreateAIProviderParams p;
  p.ID = "openai";
  p.KeyVaults = Text(R"({"apiKey":"sk-2"})");
  auto provider = q.CreateAIProvider(ctx_, p);
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ(provider->KeyVaults, p.KeyVaults);
  EXPECT_EQ(Raw("SELECT key_vaults FROM ai_providers WHERE id = 'openai'").find("sk-2"), std::string::npos);
  EXPECT_EQ((*q.GetAIProviderRuntimeConfigs(ctx_))[0].KeyVaults.Valid, false);  // "pelto" sorts first: no vault
  EXPECT_EQ(q.GetAIProviderDetail(ctx_, "openai")->KeyVaults, p.KeyVaults);
}

TEST_F(SecretsTest, PlainValuesFromBeforeAreReturnedAndSealedOnTheNextWrite) {
  // Plain SQL leaves out pelto_seal, which gives a row like those from before the protection.
  Exec("UPDATE user_settings SET key_vaults = '{\"old\":1}'");
  auto& q = Svc().Queries();
  auto got = q.GetUserSettings(ctx_, std::string(kDefaultUserId));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->KeyVaults, Text("{\"old\":1}"));
  g::UpsertUserSettingsParams u;
  u.ID = got->ID;
  u.KeyVaults = got->KeyVaults;
  ASSERT_TRUE(q.UpsertUserSettings(ctx_, u));
  EXPECT_TRUE(Raw("SELECT key_vaults FROM user_settings").starts_with(kSealedMarker));
}

TEST_F(SecretsTest, AnotherKeyCannotReadTheVaults) {
  // The first start makes the key and leaves a sealed vault behind, which the check of the count
  // below relies on.
  Svc();
  // The running service holds its key in memory, so it is closed before the file goes and a new
  // one is opened.
  ASSERT_TRUE(svc_->Close());
  svc_.reset();
  std::filesystem::remove(KeyPath());
  auto reopened = OpenService();
  ASSERT_TRUE(reopened) << reopened.error().message();
  svc_ = std::move(*reopened);
  // The user is told why the stored keys are gone.
  auto lost = std::find_if(captured_.logged.begin(), captured_.logged.end(), [](const std::string& line) {
    // The start of the message that ReportLostKey logs; the two texts have to change together.
    return line.starts_with("Key file for stored access keys was missing");
  });
  ASSERT_NE(lost, captured_.logged.end());
  EXPECT_NE(lost->find("sealed_values=1"), std::string::npos) << *lost;
  // The start goes on; the vault sealed under the lost key reads as absent.
  auto got = svc_->Queries().GetUserSettings(ctx_, std::string(kDefaultUserId));
  ASSERT_TRUE(got) << got.error().message();
  // Open fails under the new key, pelto_open turns that into NULL, and the query reports no value.
  EXPECT_FALSE(got->KeyVaults.Valid);
  EXPECT_TRUE(Raw("SELECT key_vaults FROM user_settings").starts_with(kSealedMarker)) << "nothing is overwritten by reading";
}

TEST_F(SecretsTest, KeyFileIsPrivateAndStable) {
  Svc();
  auto path = KeyPath();
  auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
  // A separate store on the service's path: it finds the existing file, so both calls return that
  // key and neither makes one.
  KeyFileStore store(path);
  auto a = store.LoadOrCreateKey();
  auto b = store.LoadOrCreateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_FALSE(a->is_new) << "the service made it";
  EXPECT_EQ(a->bytes.size(), 32u);
}

TEST_F(SecretsTest, ApiKeysAreStoredAsDigests) {
  auto& q = Svc().Queries();
  auto created = q.CreateAPIKey(ctx_, {.Name = "ci", .Key = "pk-Secret", .Enabled = 1, .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Key, Sha256Hex("pk-Secret"));
  EXPECT_EQ(created->Key.size(), 64u);
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM api_keys WHERE key LIKE '%Secret%'"), "0");
  EXPECT_EQ(q.GetAPIKeyByKey(ctx_, "pk-Secret")->ID, created->ID);
  EXPECT_TRUE(q.GetAPIKeyByKey(ctx_, "pk-secret").error().Is(kErrNoRows)) << "letter case counts";
  // The lookup also accepts rows stored as plain text, as shown below, and that must not let a
  // stored digest serve as a key.
  EXPECT_TRUE(q.GetAPIKeyByKey(ctx_, created->Key).error().Is(kErrNoRows)) << "the digest itself is no key";
  // Equal keys have equal digests, so the UNIQUE constraint still catches a duplicate.
  auto dup = q.CreateAPIKey(ctx_, {.Name = "again", .Key = "pk-Secret", .Enabled = 1, .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: api_keys.key");

  // A row written before digests were stored is found by its text.
  Exec("INSERT INTO api_keys (name, key) VALUES ('legacy', 'plain-key')");
  auto legacy = q.GetAPIKeyByKey(ctx_, "plain-key");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(legacy->Name, "legacy");

  // An emptied table without AUTOINCREMENT would start again at 1, which is not above the legacy
  // row's id.
  ASSERT_TRUE(q.DeleteAllAPIKeys(ctx_));
  auto next = q.CreateAPIKey(ctx_, {.Name = "n", .Key = "k2", .Enabled = 1, .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_TRUE(next);
  EXPECT_GT(next->ID, legacy->ID) << "AUTOINCREMENT never reuses ids";
}

TEST(FieldCipherTest, SealOpenRoundTripAndTamper) {
  auto cipher = FieldCipher::Create(base::Bytes(32, 7));
  ASSERT_TRUE(cipher);
  auto a = (*cipher)->Seal("secret");
  auto b = (*cipher)->Seal("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "a fresh nonce per value";
  EXPECT_EQ(*(*cipher)->Open(*a), "secret");
  std::string tampered = *a;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE((*cipher)->Open(tampered));
  EXPECT_EQ(*(*cipher)->Open("not sealed"), "not sealed");
  // Sixteen bytes would suit AES-128, but only 32 are accepted.
  EXPECT_FALSE(FieldCipher::Create(base::Bytes(16, 1)));
}

// The key lives outside the data folder, so a copy of that folder does not carry it; a
// key that an earlier version kept beside the database moves there and keeps working.
TEST_F(SecretsTest, TheKeyLivesOutsideTheDataFolderAndAnOldOneMovesThere) {
  // The folder of the database, where Service::Open looks for an old key. The file has to be there
  // before Svc() opens the service, or a new key would be made.
  auto legacy = dir_.path() / "data" / "selvarin.key";
  std::filesystem::create_directories(legacy.parent_path());
  const base::Bytes old_key(32, 7);
  {
    // The end of this block closes the stream, so the bytes are in the file before the service
    // reads it.
    std::ofstream out(legacy, std::ios::binary);
    out.write(reinterpret_cast<const char*>(old_key.data()), static_cast<std::streamsize>(old_key.size()));
  }
  Svc();
  EXPECT_FALSE(std::filesystem::exists(legacy));
  ASSERT_TRUE(std::filesystem::exists(KeyPath()));
  std::ifstream in(KeyPath(), std::ios::binary);
  base::Bytes moved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(moved, old_key);
  // The old file got its permissions from the umask, but the move writes a new file with 0600.
  EXPECT_EQ(std::filesystem::status(KeyPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data")) {
    EXPECT_EQ(entry.path().filename().string().find("key"), std::string::npos) << entry.path();
  }
}

// Starts racing for a key that does not exist yet all end with the same, whole key.
TEST(KeyFileStore, RacingStartsAllReadTheSameKey) {
  testing::TempDir dir;
  constexpr int kRounds = 20, kStarts = 8;
  for (int round = 0; round < kRounds; ++round) {
    // The folder is new in each round, so the starts race to create it as well.
    auto path = dir.path() / std::to_string(round) / "selvarin.key";
    std::vector<base::Result<SealingKey>> got(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] { got[static_cast<size_t>(i)] = KeyFileStore(path).LoadOrCreateKey(); });
    }
    for (auto& t : starts) t.join();
    int made = 0;
    for (const auto& key : got) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->bytes, got[0]->bytes);
      made += key->is_new ? 1 : 0;
    }
    // One link() succeeds; the other seven starts read that key and report is_new as false.
    EXPECT_EQ(made, 1);
  }
}

}  // namespace
}  // namespace pelto::database
