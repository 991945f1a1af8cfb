/*
 * Checks the settings layer from the stored text form of single values up to the getters that turn
 * settings into keys, addresses, limits and sizes. Most tests build Settings from a JSON value and
 * an environment map passed in directly, so they touch neither disk nor process state. The file
 * tests write into a temporary folder, and the process-wide Current() is tried only in a child
 * process, where nothing has loaded it yet. A recurring rule is that bad input gives an empty
 * value or a default, and that reported problems name the key without showing its value.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "builtin/internal/obfuscation.h"
#include "builtin/settings.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::builtin {
namespace {

using base::Json;

// Kept as a literal on purpose: a round trip would still pass if encoder and decoder changed
// together, while this value would stop decoding.
constexpr std::string_view kStableVector = "QwYW3gOzyqJpNsh15gVWy4noWHL=";

std::string AllBytes() {
  std::string s;
  // The counter is an int because a char could never reach 256, and the loop would not end.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(DecodeString, RoundTripsEveryLengthAndByte) {
  // The lengths 7, 8, 9 and 16, 17 sit on both sides of multiples of eight. The entry that begins
  // with a zero byte needs its explicit length of 3, or the string would end before its first
  // character.
  const std::vector<std::string> cases = {
      "a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcdef", "0123456789abcdefg",
      "sk-or-v1-0000000000000000000000000000000000000000000000000000000000000000",
      "account:token,with,commas", "Grüße, 世界", std::string("\0\x01\xff", 3), AllBytes(),
      std::string(1000, 'x')};
  for (const auto& plain : cases) {
    std::string stored = EncodeString(plain);
    EXPECT_NE(stored, base::Base64Encode(plain)) << "stored form must not be plain Base64";
    auto back = DecodeString(stored);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(DecodeString, EmptyTextIsEmptyValue) {
  EXPECT_EQ(EncodeString(""), "");
  auto plain = DecodeString("");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "");
}

// Values already written to users' settings files must keep decoding: the tables, keys and
// rotations are part of the stored form.
TEST(DecodeString, StoredFormIsStable) {
  auto plain = DecodeString(kStableVector);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, "pelto stored form v1");
}

TEST(DecodeString, SameBytesAtDifferentPlacesLookDifferent) {
  // If equal bytes were stored as equal bytes, each group of three would give the same four Base64
  // characters, so at most four different ones could appear. Asking for more than eight shows that
  // a byte's place affects its stored form.
  std::string stored = EncodeString(std::string(24, 'a'));
  EXPECT_EQ(std::set<char>(stored.begin(), stored.end()).size() > 8, true) << stored;
}

TEST(DecodeString, RejectsTextThatIsNotBase64) {
  // One case for each way to be malformed: characters outside the alphabet, a length that is no
  // multiple of four, padding in the middle, and a trailing newline after otherwise well-formed
  // text.
  for (std::string_view bad : {"!!!!", "abc", "ab=c", "Zm9v\n"}) {
    auto plain = DecodeString(bad);
    ASSERT_FALSE(plain.has_value()) << bad;
    EXPECT_TRUE(plain.error().message().starts_with("illegal base64 data at input byte")) << plain.error().message();
  }
}

TEST(Settings, EnvNameAndSettingsPath) {
  EXPECT_EQ(EnvName("openrouter_api_keys"), "PELTO_OPENROUTER_API_KEYS");
  struct Case {
    // The rows go from the strongest source to the weakest: PELTO_SETTINGS_FILE is taken as it
    // stands, then XDG_CONFIG_HOME, then .config under HOME. A relative or empty XDG_CONFIG_HOME
    // is passed over in favour of HOME, and with no variable at all the path is empty.
    EnvMap env;
    std::string want;
  } cases[] = {
      {{{"PELTO_SETTINGS_FILE", "/srv/p.json"}, {"HOME", "/home/u"}}, "/srv/p.json"},
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/pelto/settings.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/pelto/settings.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/pelto/settings.json"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsPath(c.env), c.want);
}

TEST(Settings, FileValuesEnvironmentOverridesAndObfuscatedForms) {
  // A list may be a JSON array or one comma-separated string. Entries are trimmed and blank ones
  // dropped, and those with the "obf:" prefix are decoded, so "g1, g2 ,,obf:..." gives three
  // entries and not four.
  Json file = {
      {"openrouter_api_keys", {"k1", " obf:" + EncodeString("k2") + " ", ""}},
      {"gemini_api_keys", "g1, g2 ,,obf:" + EncodeString("g3")},
      {"chain_rpc_url", "https://file.example/rpc"},
      {"cf_api_token", "obf:" + EncodeString("token-from-file")},
      {"hf_api_keys", "from-file"},
      {"cf_account_id", "from-file"},
      {"discord_webhook", {"a", "b"}},
  };
  // Variables are split and decoded like file values, and they replace a file value instead of
  // adding to it: hf_api_keys ends as e1 and e2, without "from-file".
  EnvMap env = {
      {"PELTO_HF_API_KEYS", "e1,obf:" + EncodeString("e2")},
      {"PELTO_CF_ACCOUNT_ID", "  "},  // blank does not override
      {"PELTO_TELEGRAM_CHAT_ID", "42"},
      {"OTHER", "ignored"},
  };
  Settings s = Settings::FromJson(file, env);
  EXPECT_TRUE(s.problems().empty());
  EXPECT_EQ(s.GetList("openrouter_api_keys"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(s.GetList("gemini_api_keys"), (std::vector<std::string>{"g1", "g2", "g3"}));
  EXPECT_EQ(s.GetList("hf_api_keys"), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(s.Get("chain_rpc_url"), "https://file.example/rpc");
  EXPECT_EQ(s.Get("cf_api_token"), "token-from-file");
  EXPECT_EQ(s.Get("cf_account_id"), "from-file");
  // This key is not in the file, so a variable can supply a setting by itself.
  EXPECT_EQ(s.Get("telegram_chat_id"), "42");
  EXPECT_EQ(s.Get("discord_webhook"), "") << "a list is no single value";
  EXPECT_EQ(s.Get("absent"), "");
  EXPECT_TRUE(s.GetList("absent").empty());
}

TEST(Settings, ProblemsNameKeysButNeverValues) {
  // Together with the variable below, these hold four faulty values: an entry that does not
  // decode, a number in place of text, a list containing a number, and a second undecodable entry
  // in the environment. Four problems are expected in return.
  Json file = {
      {"gemini_api_keys", {"good", "obf:!!secret-one!!"}},
      {"cf_api_token", 12345},
      {"zai_api_keys", {"x", 7}},
  };
  EnvMap env = {{"PELTO_OPENROUTER_API_KEYS", "fine,obf:@@secret-two@@"}};
  Settings s = Settings::FromJson(file, env);
  // An entry that fails to decode keeps its place as an empty string, so the list still has two
  // elements. A list with a non-text element is dropped entirely, as zai_api_keys shows below.
  EXPECT_EQ(s.GetList("gemini_api_keys"), (std::vector<std::string>{"good", ""}));
  EXPECT_EQ(s.GetList("openrouter_api_keys"), (std::vector<std::string>{"fine", ""}));
  EXPECT_EQ(s.Get("cf_api_token"), "");
  EXPECT_TRUE(s.GetList("zai_api_keys").empty());
  std::string all;
  for (const auto& p : s.problems()) all += p + "\n";
  EXPECT_EQ(s.problems().size(), 4u) << all;
  EXPECT_NE(all.find("gemini_api_keys"), std::string::npos) << all;
  EXPECT_NE(all.find("PELTO_OPENROUTER_API_KEYS"), std::string::npos) << all;
  EXPECT_NE(all.find("cf_api_token"), std::string::npos) << all;
  // The undecodable values contain the word "secret" so that a leak into any problem text can be
  // found by a plain search. The number 12345 does the same for the value of the wrong type.
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_EQ(all.find("12345"), std::string::npos) << all;

  // A top-level array has no keys to read, and this must be reported rather than taken as empty
  // settings.
  EXPECT_FALSE(Settings::FromJson(Json::array({"x"})).problems().empty());
}

class SettingsFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    auto path = (dir_ / "settings.json").string();
    // The temporary stream is closed at the end of this statement, so the text is fully written
    // before the mode is changed and before a test loads the path.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }
  testkit::TempDir dir_{"builtin"};
};

TEST_F(SettingsFileTest, LoadsFileAndEnvironment) {
  auto path = Write(R"({"chain_rpc_url": "http://127.0.0.1:1/rpc", "treasury_addresses": ["0xabc"]})");
  // The file and the variable differ only in the port, 1 against 2, which shows which of them won.
  // The treasury list has no variable and must come through from the file.
  Settings s = Settings::Load(path, {{"PELTO_CHAIN_RPC_URL", "http://127.0.0.1:2/rpc"}});
  EXPECT_TRUE(s.problems().empty());
  EXPECT_EQ(s.path(), path);
  EXPECT_EQ(s.Get("chain_rpc_url"), "http://127.0.0.1:2/rpc");
  EXPECT_EQ(s.GetList("treasury_addresses"), (std::vector<std::string>{"0xabc"}));
}

TEST_F(SettingsFileTest, MissingFileIsNoProblem) {
  // The environment still counts when there is no file to read.
  Settings s = Settings::Load((dir_ / "absent.json").string(), {{"PELTO_ZAI_API_KEYS", "z"}});
  EXPECT_TRUE(s.problems().empty());
  EXPECT_EQ(s.GetList("zai_api_keys"), (std::vector<std::string>{"z"}));
}

TEST_F(SettingsFileTest, BrokenJsonIsReportedWithoutItsText) {
  // The stray word after the token makes the whole document invalid. The problem may give the byte
  // position but not the text around it, and the token that precedes the error must not be kept as
  // a setting.
  auto path = Write(R"({"cf_api_token": "very-secret-token" oops})");
  Settings s = Settings::Load(path, {});
  ASSERT_EQ(s.problems().size(), 1u);
  EXPECT_NE(s.problems()[0].find("is not valid JSON (at byte"), std::string::npos) << s.problems()[0];
  EXPECT_EQ(s.problems()[0].find("very-secret"), std::string::npos) << s.problems()[0];
  EXPECT_EQ(s.Get("cf_api_token"), "");
}

// In a fresh process (death-test child): the first getter call loads the file that
// PELTO_SETTINGS_FILE names, and PELTO_ variables override it.
TEST_F(SettingsFileTest, ProcessSettingsComeFromTheNamedFileAndTheEnvironment) {
  // In this style the child runs the test binary again from the start instead of continuing from a
  // fork, so settings loaded earlier in the parent cannot be present in it. The child also runs
  // the fixture and the lines above itself, and so has its own folder and path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto path = Write(R"({"chain_rpc_url": "http://127.0.0.1:1/testnet", "sentry_dsns": ["obf:)" +
                    EncodeString("http://k@127.0.0.1:2/1") + R"("], "gemini_api_keys": ["g"]})");
  // The variables are set only inside the child, which leaves the parent's environment as it was.
  // Because std::exit does not destroy the fixture, the child has to delete its folder by hand.
  // All checks are folded into the exit code, 0 for success, since failed expectations in the
  // child would not reach the parent.
  EXPECT_EXIT(
      {
        ::setenv("PELTO_SETTINGS_FILE", path.c_str(), 1);
        ::setenv("PELTO_GEMINI_API_KEYS", "from-env", 1);
        bool ok = GetChainRpcUrl(*Current()) == "http://127.0.0.1:1/testnet" &&
                  GetSentryDsns(*Current()) == std::vector<std::string>{"http://k@127.0.0.1:2/1"} &&
                  GetRandomGeminiApiKey(*Current()) == "from-env" && Current()->path() == path &&
                  Current()->problems().empty();
        std::filesystem::remove_all(dir_.path());  // the child's own fixture folder
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Pick, SameSeedSameValueAndEveryEntryReachable) {
  std::vector<std::string> list = {"a", "b", "c"};
  std::set<std::string> seen;
  // The seeds are 300 neighbouring values of the size of a nanosecond clock reading. Each seed
  // must give the same entry twice, and together they must reach all three, so the choice has to
  // vary between seeds that lie close together.
  for (std::int64_t seed = 1700000000000000000; seed < 1700000000000000000 + 300; ++seed) {
    std::string first = PickWithSeed(list, seed);
    EXPECT_EQ(PickWithSeed(list, seed), first) << "two picks in the same nanosecond";
    seen.insert(first);
  }
  EXPECT_EQ(seen.size(), 3u);
  // An empty list must be handled before any index is computed from its size, as a remainder by
  // zero is undefined.
  EXPECT_EQ(PickWithSeed({}, 5), "");
  EXPECT_EQ(PickWithSeed({"only"}, 5), "only");
}

TEST(ChecksumAddress, Eip55Vectors) {
  // The letter case of an address carries its checksum. The last two vectors come out with all
  // letters upper case and all letters lower case, so a result in a single case is not in itself a
  // sign of a skipped checksum.
  const std::vector<std::string> vectors = {
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
      "0x52908400098527886E0F7030069857D2E4169EE7", "0xde709f2102306220921060314715629080e2fb77",
  };
  for (const auto& want : vectors) {
    std::string lower = want;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Three spellings must lead to the same result: lower case, lower case without "0x", and the
    // form that is already checksummed.
    EXPECT_EQ(ChecksumAddress(lower), want);
    EXPECT_EQ(ChecksumAddress(lower.substr(2)), want);
    EXPECT_EQ(ChecksumAddress(want), want);
  }
  // Besides the empty and very short inputs, there is one with 39 digits, one with 41, and one of
  // the right length whose first digit is not hexadecimal.
  for (std::string_view bad : {"", "0x", "0x1234", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe",
                               "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAedd", "0xZaAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"}) {
    EXPECT_EQ(ChecksumAddress(bad), "") << bad;
  }
}

TEST(Getters, PickGetters) {
  Settings s = Settings::FromJson({
      {"treasury_addresses", {"obf:" + EncodeString("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed")}},
      {"zai_api_keys", "only-key"},
      {"openrouter_api_keys", {"o1", "o2"}},
      {"sentry_dsns", "http://k@127.0.0.1:9/1"},
  });
  // Repeated because the pick may differ from call to call; a single round could miss a wrong
  // entry. The treasury pick returns the checksummed spelling, while GetTreasuryAddresses below
  // returns the address in lower case as configured.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(GetRandomTreasuryAddress(s), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
    EXPECT_EQ(GetRandomZaiApiKey(s), "only-key");
    auto key = GetRandomOpenRouterApiKey(s);
    EXPECT_TRUE(key == "o1" || key == "o2") << key;
  }
  EXPECT_EQ(GetTreasuryAddresses(s), (std::vector<std::string>{"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"}));
  EXPECT_EQ(GetSentryDsns(s), (std::vector<std::string>{"http://k@127.0.0.1:9/1"}));
  // These four have no entry in the settings above, and a pick from nothing is an empty string
  // rather than an error.
  EXPECT_EQ(GetRandomGeminiApiKey(s), "");
  EXPECT_EQ(GetRandomHfApiKey(s), "");
  EXPECT_EQ(GetRandomCloudflareApiKey(s), "");
  EXPECT_EQ(GetRandomEtherscanApiKey(s), "");
}

TEST(Getters, WebSearchSettingsAndTheBraveTokenVariable) {
  // Taken out of the environment first, since a token set on the machine running the test would
  // otherwise answer in place of the settings.
  testkit::ScopedEnv no_token("BRAVE_SEARCH_API_KEY", std::nullopt);
  Settings s = Settings();
  EXPECT_EQ(GetBraveSearchBaseUrl(s), "");  // no built-in endpoint
  EXPECT_EQ(GetDuckDuckGoBaseUrl(s), "");
  EXPECT_EQ(GetPlaceholderImageBaseUrl(s), "");
  EXPECT_EQ(GetBraveSearchApiKey(s), "");

  s = Settings::FromJson({
      {"brave_search_base_url", "http://127.0.0.1:9"},
      {"duckduckgo_base_url", "http://127.0.0.2:9"},
      {"placeholder_image_base_url", "http://127.0.0.3:9"},
      {"brave_search_api_key", "obf:" + EncodeString("file-token")},
  });
  EXPECT_EQ(GetBraveSearchBaseUrl(s), "http://127.0.0.1:9");
  EXPECT_EQ(GetDuckDuckGoBaseUrl(s), "http://127.0.0.2:9");
  EXPECT_EQ(GetPlaceholderImageBaseUrl(s), "http://127.0.0.3:9");
  EXPECT_EQ(GetBraveSearchApiKey(s), "file-token");
  {
    // A non-empty variable wins over the file's token. The inner braces end this override before
    // the next one is set up.
    testkit::ScopedEnv token("BRAVE_SEARCH_API_KEY", "env-token");
    EXPECT_EQ(GetBraveSearchApiKey(s), "env-token");
  }
  // An empty variable counts as unset, so the token from the file is used again.
  testkit::ScopedEnv empty_token("BRAVE_SEARCH_API_KEY", "");
  EXPECT_EQ(GetBraveSearchApiKey(s), "file-token");
}

TEST(Getters, EmptyOrBrokenTreasuryGivesNoAddress) {
  Settings s = Settings();
  EXPECT_EQ(GetRandomTreasuryAddress(s), "");
  // An entry that is no address gives the same empty answer as having no list, so callers have one
  // case to check.
  s = Settings::FromJson({{"treasury_addresses", {"not-an-address"}}});
  EXPECT_EQ(GetRandomTreasuryAddress(s), "");
}

TEST(StreamLimits, ComeFromTheSettingsAndNothingTurnsThemOff) {
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    base::Duration model_idle;
    base::Duration chain_idle;
    std::int64_t reply_bytes;
    base::Duration kv_timeout;
  };
  // Each text is given to all four settings, and a getter that cannot use it falls back to its own
  // default, so 0, negative numbers, nan and inf cannot switch a limit off. "1.5" becomes 1500 ms
  // for the two settings that take fractions, while the others keep 120 s and 4 << 20, that is
  // 4194304 bytes. "86401" is too large for the three times but fine as a byte count; 2147483648
  // is refused there too.
  const Case cases[] = {
      {nullptr, 120s, 120s, 4 << 20, 30s},
      {"30", 30s, 30s, 30, 30s},
      {" 2 ", 2s, 2s, 2, 2s},
      {"1.5", 120s, 1500ms, 4 << 20, 1500ms},  // the byte clock counts whole seconds; bytes are whole
      {"0", 120s, 120s, 4 << 20, 30s},
      {"-5", 120s, 120s, 4 << 20, 30s},
      {"nan", 120s, 120s, 4 << 20, 30s},
      {"inf", 120s, 120s, 4 << 20, 30s},
      {"86401", 120s, 120s, 86401, 30s},
      {"2147483648", 120s, 120s, 4 << 20, 30s},
      {"soon", 120s, 120s, 4 << 20, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    // With a null text the object stays without keys, which tests an absent setting rather than a
    // blank one.
    Json file = Json::object();
    if (c.text != nullptr)
      for (auto key : {keys::kModelStreamIdleSeconds, keys::kChainStreamIdleSeconds, keys::kModelReplyMaxBytes, keys::kCfKvTimeoutSeconds})
        file[std::string(key)] = c.text;
    const Settings s = Settings::FromJson(file);
    EXPECT_EQ(GetModelStreamIdleTimeout(s), c.model_idle);
    EXPECT_EQ(GetChainStreamIdleTimeout(s), c.chain_idle);
    EXPECT_EQ(GetModelReplyMaxBytes(s), c.reply_bytes);
    EXPECT_EQ(GetCfKvRequestTimeout(s), c.kv_timeout);
  }
}

TEST(Settings, LocalRuntimeSizesAreWholeNumbersInRangeOrZero) {
  struct Case {
    base::Json value;
    uint32_t context;
    int32_t threads;
  };
  // Each value goes to the context size and to the three thread counts, whose ranges meet at 256,
  // the one number here that both accept. 255 is too small for a context and 257 too many threads,
  // so each comes back as 0 on one side only. Fractions, words and negative numbers give 0 on both
  // sides, and " 6 " shows that blanks around a number are ignored.
  const Case cases[] = {
      {"", 0, 0},       {"8192", 8192, 0}, {" 6 ", 0, 6},     {"256", 256, 256}, {"257", 257, 0},   {"255", 0, 255},
      {"0", 0, 0},      {"-4", 0, 0},      {"2.5", 0, 0},     {"many", 0, 0},   {"1048577", 0, 0},
  };
  for (const Case& c : cases) {
    const Settings s = Settings::FromJson({{"llama_context_size", c.value},
                                {"llama_chat_threads", c.value},
                                {"llama_embedding_threads", c.value},
                                {"duckdb_threads", c.value}});
    EXPECT_EQ(GetLlamaContextSize(s), c.context) << c.value.dump();
    EXPECT_EQ(GetLlamaChatThreads(s), c.threads) << c.value.dump();
    EXPECT_EQ(GetLlamaEmbeddingThreads(s), c.threads) << c.value.dump();
    EXPECT_EQ(GetDuckDBThreads(s), c.threads) << c.value.dump();
  }
}

TEST(ProjectTokens, AddressesKeepTheirCaseAndEmptyOnesAreLeftOut) {
  Settings s = Settings::FromJson({
      {"contract_stablecoin", "0xabcdefabcdefabcdefabcdefabcdefabcdefabcd"},
      {"contract_pelto_token", "obf:" + EncodeString("0xAbCdEf0000000000000000000000000000000001")},
      {"contract_otc_market", ""},
  });
  auto tokens = BuildProjectTokens(s);
  // The map is keyed by address, in the spelling that was configured and without checksumming, so
  // a lookup has to use the same letter case. The encoded address is decoded before it becomes a
  // key, and the blank market entry must not leave an empty key behind.
  EXPECT_EQ(tokens, (std::map<std::string, std::string>{
                        {"0xabcdefabcdefabcdefabcdefabcdefabcdefabcd", "Stablecoin"},
                        {"0xAbCdEf0000000000000000000000000000000001", "PeltoToken"},
                    }));
}

}  // namespace
}  // namespace pelto::builtin
