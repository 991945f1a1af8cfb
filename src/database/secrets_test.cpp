#include "database/secrets.h"
#include "database/test_support.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace g = generated;

class SecretsTest : public DatabaseTest {
 protected:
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
  Svc();
  ASSERT_TRUE(svc_->Close());
  svc_.reset();
  std::filesystem::remove(dir_.path() / "data" / "selvarin.key");
  auto reopened = OpenService();
  ASSERT_TRUE(reopened) << reopened.error().message();
  svc_ = std::move(*reopened);
  // The start goes on; the vault sealed under the lost key reads as absent.
  auto got = svc_->Queries().GetUserSettings(ctx_, std::string(kDefaultUserId));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->KeyVaults.Valid);
  EXPECT_TRUE(Raw("SELECT key_vaults FROM user_settings").starts_with(kSealedMarker)) << "nothing is overwritten by reading";
}

TEST_F(SecretsTest, KeyFileIsPrivateAndStable) {
  Svc();
  auto path = dir_.path() / "data" / "selvarin.key";
  auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
  KeyFileStore store(path);
  auto a = store.LoadOrCreateKey();
  auto b = store.LoadOrCreateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 32u);
}

TEST_F(SecretsTest, ApiKeysAreStoredAsDigests) {
  auto& q = Svc().Queries();
  auto created = q.CreateAPIKey(ctx_, {"ci", "pk-Secret", 1, {}, {}, 1, 1});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Key, Sha256Hex("pk-Secret"));
  EXPECT_EQ(created->Key.size(), 64u);
  EXPECT_EQ(Raw("SELECT COUNT(*) FROM api_keys WHERE key LIKE '%Secret%'"), "0");
  EXPECT_EQ(q.GetAPIKeyByKey(ctx_, "pk-Secret")->ID, created->ID);
  EXPECT_TRUE(q.GetAPIKeyByKey(ctx_, "pk-secret").error().Is(kErrNoRows)) << "letter case counts";
  EXPECT_TRUE(q.GetAPIKeyByKey(ctx_, created->Key).error().Is(kErrNoRows)) << "the digest itself is no key";
  auto dup = q.CreateAPIKey(ctx_, {"again", "pk-Secret", 1, {}, {}, 1, 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: api_keys.key");

  // A row written before digests were stored is found by its text.
  Exec("INSERT INTO api_keys (name, key) VALUES ('legacy', 'plain-key')");
  auto legacy = q.GetAPIKeyByKey(ctx_, "plain-key");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(legacy->Name, "legacy");

  ASSERT_TRUE(q.DeleteAllAPIKeys(ctx_));
  auto next = q.CreateAPIKey(ctx_, {"n", "k2", 1, {}, {}, 1, 1});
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
  EXPECT_FALSE(FieldCipher::Create(base::Bytes(16, 1)));
}

}  // namespace
}  // namespace pelto::database
