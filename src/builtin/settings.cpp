#include "builtin/settings.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "builtin/internal/obfuscation.h"
#include "eth/address.h"

extern char** environ;

namespace pelto::builtin {
namespace {

constexpr std::string_view kObfuscatedPrefix = "obf:";

std::string EnvValue(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

void SplitInto(std::string_view text, std::vector<std::string>& out) {
  while (true) {
    auto comma = text.find(',');
    auto item = base::TrimSpace(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// The text of a stored value, read without nlohmann's throwing accessors: FromJson keeps only
// texts and lists of texts, and anything else reads as empty text.
std::string_view TextOf(const base::Json& value) {
  const auto* text = value.get_ptr<const std::string*>();
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

bool Decodes(std::string_view stored) {
  stored = base::TrimSpace(stored);
  if (!stored.starts_with(kObfuscatedPrefix)) return true;
  return DecodeString(stored.substr(kObfuscatedPrefix.size())).has_value();
}

struct ProcessState {
  std::mutex mu;
  std::shared_ptr<const Settings> current;
};

ProcessState& process() {
  static ProcessState* s = new ProcessState();  // read by detached work until exit
  return *s;
}

std::string Pick(const Settings& settings, std::string_view key) {
  return PickWithSeed(settings.GetList(key), base::UnixNanos());
}

std::string One(const Settings& settings, std::string_view key) { return settings.Get(key); }

}  // namespace

std::string EnvName(std::string_view key) {
  std::string name = "PELTO_";
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

std::string ConfigFolder(const EnvMap& env) {
  namespace fs = std::filesystem;
  if (auto xdg = EnvValue(env, "XDG_CONFIG_HOME"); !xdg.empty() && fs::path(xdg).is_absolute()) {
    return (fs::path(xdg) / "pelto").string();
  }
  if (auto home = EnvValue(env, "HOME"); !home.empty()) return (fs::path(home) / ".config" / "pelto").string();
  return {};
}

std::string SettingsPath(const EnvMap& env) {
  if (auto explicit_path = EnvValue(env, "PELTO_SETTINGS_FILE"); !explicit_path.empty()) return explicit_path;
  auto folder = ConfigFolder(env);
  if (folder.empty()) return {};
  return (std::filesystem::path(folder) / "settings.json").string();
}

EnvMap ProcessEnvironment() {
  EnvMap env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Settings Settings::FromJson(const base::Json& file, const EnvMap& env) {
  Settings s;
  if (!file.is_null() && !file.is_object()) {
    s.problems_.push_back("settings file must hold a JSON object");
  } else if (file.is_object()) {
    for (auto it = file.begin(); it != file.end(); ++it) {
      const auto& v = it.value();
      bool ok = v.is_string();
      if (v.is_array()) {
        ok = true;
        for (const auto& item : v) ok = ok && item.is_string();
      }
      if (!ok) {
        s.problems_.push_back(fmt::format("settings key {}: expected a text or a list of texts", it.key()));
        continue;
      }
      s.file_.emplace(it.key(), v);
    }
  }
  for (const auto& [name, value] : env) {
    if (name.starts_with("PELTO_")) s.env_.emplace(name, value);
  }
  s.Check();
  return s;
}

Settings Settings::Load(const std::string& path, const EnvMap& env) {
  namespace fs = std::filesystem;
  base::Json file;
  std::vector<std::string> problems;
  std::error_code ec;
  if (!path.empty() && fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      problems.push_back(fmt::format("cannot read settings file {}: {}", path, std::strerror(errno)));
    } else {
      std::stringstream buffer;
      buffer << in.rdbuf();
      std::string text = buffer.str();
      auto parsed = base::ParseJson(text);
      if (parsed) {
        file = std::move(*parsed);
      } else {
        problems.push_back(fmt::format("settings file {} is not valid JSON (at byte {})", path,
                                       parsed.error().As<base::JsonSyntaxError>()->offset));
      }
    }
  }
  Settings s = FromJson(file, env);
  s.path_ = path;
  problems.insert(problems.end(), s.problems_.begin(), s.problems_.end());
  s.problems_ = std::move(problems);
  return s;
}

void Settings::Check() {
  for (const auto& [key, value] : file_) {
    bool ok = value.is_string() ? Decodes(TextOf(value)) : true;
    if (value.is_array()) {
      for (const auto& item : value) ok = ok && Decodes(TextOf(item));
    }
    if (!ok) problems_.push_back(fmt::format("settings key {}: an obfuscated value does not decode", key));
  }
  for (const auto& [name, value] : env_) {
    std::vector<std::string> items;
    SplitInto(value, items);
    // Obfuscated texts never hold a comma, so checking the entries covers single values too.
    bool ok = true;
    for (const auto& item : items) ok = ok && Decodes(item);
    if (!ok) problems_.push_back(fmt::format("environment variable {}: an obfuscated value does not decode", name));
  }
}

std::string Settings::StoredText(std::string_view key, bool* is_list) const {
  *is_list = false;
  if (auto it = env_.find(EnvName(key)); it != env_.end() && !base::TrimSpace(it->second).empty()) {
    return it->second;
  }
  auto it = file_.find(key);
  if (it == file_.end()) return {};
  if (it->second.is_array()) {
    *is_list = true;
    return {};
  }
  return std::string(TextOf(it->second));
}

std::string Settings::Get(std::string_view key) const {
  bool is_list = false;
  std::string stored = StoredText(key, &is_list);
  if (is_list) return {};
  return Reveal(stored);
}

std::vector<std::string> Settings::GetList(std::string_view key) const {
  bool is_list = false;
  std::string stored = StoredText(key, &is_list);
  std::vector<std::string> items;
  if (is_list) {
    for (const auto& item : file_.find(key)->second) {
      auto text = base::TrimSpace(TextOf(item));
      if (!text.empty()) items.emplace_back(text);
    }
  } else {
    SplitInto(stored, items);
  }
  for (auto& item : items) item = Reveal(item);
  return items;
}

std::shared_ptr<const Settings> Current() {
  auto& p = process();
  {
    std::lock_guard lock(p.mu);
    if (p.current) return p.current;
  }
  return LoadProcessSettings();
}

std::shared_ptr<const Settings> LoadProcessSettings() {
  EnvMap env = ProcessEnvironment();
  auto loaded = std::make_shared<const Settings>(Settings::Load(SettingsPath(env), env));
  auto& p = process();
  std::lock_guard lock(p.mu);
  p.current = loaded;
  return loaded;
}

void Install(Settings settings) {
  auto installed = std::make_shared<const Settings>(std::move(settings));
  auto& p = process();
  std::lock_guard lock(p.mu);
  p.current = std::move(installed);
}

std::string Reveal(std::string_view stored) {
  stored = base::TrimSpace(stored);
  if (!stored.starts_with(kObfuscatedPrefix)) return std::string(stored);
  auto plain = DecodeString(stored.substr(kObfuscatedPrefix.size()));
  return plain ? *plain : std::string();
}

std::string PickWithSeed(const std::vector<std::string>& list, std::int64_t seed) {
  if (list.empty()) return {};
  std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<std::size_t> index(0, list.size() - 1);
  return list[index(rng)];
}

std::string ChecksumAddress(std::string_view address) {
  if (address.starts_with("0x") || address.starts_with("0X")) address.remove_prefix(2);
  if (address.size() != 40) return {};
  for (char c : address) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  }
  return eth::ChecksumHex(eth::AddressFromHexLenient(address));
}

std::vector<std::string> GetEtherscanApiKeys(const Settings& settings) { return settings.GetList(keys::kEtherscanApiKeys); }
std::string GetRandomEtherscanApiKey(const Settings& settings) { return Pick(settings, keys::kEtherscanApiKeys); }
std::vector<std::string> GetOpenRouterApiKeys(const Settings& settings) { return settings.GetList(keys::kOpenRouterApiKeys); }
std::string GetRandomOpenRouterApiKey(const Settings& settings) { return Pick(settings, keys::kOpenRouterApiKeys); }
std::string GetRandomZaiApiKey(const Settings& settings) { return Pick(settings, keys::kZaiApiKeys); }
std::vector<std::string> GetGeminiApiKeys(const Settings& settings) { return settings.GetList(keys::kGeminiApiKeys); }
std::string GetRandomGeminiApiKey(const Settings& settings) { return Pick(settings, keys::kGeminiApiKeys); }
std::vector<std::string> GetHfApiKeys(const Settings& settings) { return settings.GetList(keys::kHfApiKeys); }
std::string GetRandomHfApiKey(const Settings& settings) { return Pick(settings, keys::kHfApiKeys); }
std::vector<std::string> GetCloudflareApiKeys(const Settings& settings) { return settings.GetList(keys::kCloudflareApiKeys); }
std::string GetRandomCloudflareApiKey(const Settings& settings) { return Pick(settings, keys::kCloudflareApiKeys); }
std::vector<std::string> GetTreasuryAddresses(const Settings& settings) { return settings.GetList(keys::kTreasuryAddresses); }
std::string GetRandomTreasuryAddress(const Settings& settings) { return ChecksumAddress(Pick(settings, keys::kTreasuryAddresses)); }
std::vector<std::string> GetSentryDsns(const Settings& settings) { return settings.GetList(keys::kSentryDsns); }

std::string GetChainRpcUrl(const Settings& settings) { return One(settings, keys::kChainRpcUrl); }
std::string GetModelHubDomain(const Settings& settings) { return One(settings, keys::kModelHubDomain); }
std::string GetModelHubGraniteAccount(const Settings& settings) { return One(settings, keys::kModelHubGraniteAccount); }
std::string GetModelHubMiniLMAccount(const Settings& settings) { return One(settings, keys::kModelHubMiniLMAccount); }
std::string GetWhisperModelOwner(const Settings& settings) { return One(settings, keys::kWhisperModelOwner); }
std::string GetWhisperLibraryReleaseUrl(const Settings& settings) { return One(settings, keys::kWhisperLibraryReleaseUrl); }
std::string GetWhisperLibrarySha256(const Settings& settings) { return One(settings, keys::kWhisperLibrarySha256); }
std::string GetDownloadProbeAddress(const Settings& settings) { return One(settings, keys::kDownloadProbeAddress); }
std::string GetLlamaCppReleaseTag(const Settings& settings) { return One(settings, keys::kLlamaCppReleaseTag); }
std::vector<std::string> GetLlamaCppReleaseDigests(const Settings& settings) { return settings.GetList(keys::kLlamaCppReleaseDigests); }
std::string GetLlamaCppReleaseApiUrl(const Settings& settings) { return One(settings, keys::kLlamaCppReleaseApiUrl); }
std::string GetLlamaCppReleaseDownloadUrl(const Settings& settings) { return One(settings, keys::kLlamaCppReleaseDownloadUrl); }
std::string GetLlamaCppBuilderRepository(const Settings& settings) { return One(settings, keys::kLlamaCppBuilderRepository); }
std::string GetStableDiffusionReleaseApiUrl(const Settings& settings) { return One(settings, keys::kStableDiffusionReleaseApiUrl); }
std::string GetStableDiffusionReleaseDownloadUrl(const Settings& settings) { return One(settings, keys::kStableDiffusionReleaseDownloadUrl); }
std::string GetStableDiffusionRepositoryOwner(const Settings& settings) { return One(settings, keys::kStableDiffusionRepositoryOwner); }
std::string GetStableDiffusionReleaseTag(const Settings& settings) { return One(settings, keys::kStableDiffusionReleaseTag); }
std::vector<std::string> GetStableDiffusionReleaseDigests(const Settings& settings) {
  return settings.GetList(keys::kStableDiffusionReleaseDigests);
}
std::string GetPollinationsBaseUrl(const Settings& settings) { return One(settings, keys::kPollinationsBaseUrl); }
std::string GetPollinationsApiKey(const Settings& settings) { return One(settings, keys::kPollinationsApiKey); }
std::string GetZaiBaseUrl(const Settings& settings) { return One(settings, keys::kZaiBaseUrl); }
std::string GetOpenAIBaseUrl(const Settings& settings) { return One(settings, keys::kOpenAIBaseUrl); }
std::string GetOpenRouterBaseUrl(const Settings& settings) { return One(settings, keys::kOpenRouterBaseUrl); }
std::string GetBraveSearchBaseUrl(const Settings& settings) { return One(settings, keys::kBraveSearchBaseUrl); }
std::string GetBraveSearchApiKey(const Settings& settings) {
  // The variable search users already set for this API comes first.
  if (const char* env = std::getenv("BRAVE_SEARCH_API_KEY"); env != nullptr && *env != '\0') return env;
  return One(settings, keys::kBraveSearchApiKey);
}
std::string GetDuckDuckGoBaseUrl(const Settings& settings) { return One(settings, keys::kDuckDuckGoBaseUrl); }
std::string GetPlaceholderImageBaseUrl(const Settings& settings) { return One(settings, keys::kPlaceholderImageBaseUrl); }
std::string GetRecorderInputFormat(const Settings& settings) {
  std::string v = One(settings, keys::kRecorderInputFormat);
  return v.empty() ? "pulse" : v;
}
std::string GetRecorderInputDevice(const Settings& settings) {
  std::string v = One(settings, keys::kRecorderInputDevice);
  return v.empty() ? "default" : v;
}
std::string GetFfmpegDownloadPage(const Settings& settings) { return One(settings, keys::kFfmpegDownloadPage); }
std::string GetGeminiBaseUrl(const Settings& settings) { return One(settings, keys::kGeminiBaseUrl); }
std::string GetCloudflareAiBaseUrl(const Settings& settings) { return One(settings, keys::kCloudflareAiBaseUrl); }

namespace {

base::Duration SecondsSetting(const Settings& settings, std::string_view key, base::Duration fallback, bool whole) {
  auto seconds = base::ParseFloat(base::TrimSpace(One(settings, key)));
  if (!seconds || !(*seconds > 0) || *seconds > 86400.0) return fallback;
  if (whole && *seconds != static_cast<double>(static_cast<std::int64_t>(*seconds))) return fallback;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace

// The HTTP client checks the time between bytes in whole seconds, hence whole seconds here.
base::Duration GetModelStreamIdleTimeout(const Settings& settings) {
  return SecondsSetting(settings, keys::kModelStreamIdleSeconds, kDefaultModelStreamIdle, true);
}
base::Duration GetCfKvRequestTimeout(const Settings& settings) { return SecondsSetting(settings, keys::kCfKvTimeoutSeconds, kDefaultCfKvTimeout, false); }
base::Duration GetChainStreamIdleTimeout(const Settings& settings) {
  return SecondsSetting(settings, keys::kChainStreamIdleSeconds, kDefaultChainStreamIdle, false);
}
base::Duration GetCloudflareAiTimeout(const Settings& settings) {
  return SecondsSetting(settings, keys::kCloudflareAiTimeoutSeconds, kDefaultCloudflareAiTimeout, false);
}
std::int64_t GetModelReplyMaxBytes(const Settings& settings) {
  auto bytes = base::ParseInt(base::TrimSpace(One(settings, keys::kModelReplyMaxBytes)));
  if (!bytes || *bytes <= 0 || *bytes > (std::int64_t{1} << 30)) return kDefaultModelReplyMaxBytes;
  return *bytes;
}

namespace {
int64_t WholeIn(const Settings& settings, std::string_view key, int64_t low, int64_t high) {
  auto v = base::ParseInt(base::TrimSpace(One(settings, key)));
  if (!v || *v < low || *v > high) return 0;
  return *v;
}
}  // namespace

uint32_t GetLlamaContextSize(const Settings& settings) { return static_cast<uint32_t>(WholeIn(settings, keys::kLlamaContextSize, 256, 1 << 20)); }
int32_t GetLlamaChatThreads(const Settings& settings) { return static_cast<int32_t>(WholeIn(settings, keys::kLlamaChatThreads, 1, 256)); }
int32_t GetLlamaEmbeddingThreads(const Settings& settings) { return static_cast<int32_t>(WholeIn(settings, keys::kLlamaEmbeddingThreads, 1, 256)); }
int32_t GetDuckDBThreads(const Settings& settings) { return static_cast<int32_t>(WholeIn(settings, keys::kDuckDBThreads, 1, 256)); }

std::string GetStablecoinAddress(const Settings& settings) { return One(settings, keys::kContractStablecoin); }
std::string GetPeltoTokenAddress(const Settings& settings) { return One(settings, keys::kContractPeltoToken); }
std::string GetOtcMarketAddress(const Settings& settings) { return One(settings, keys::kContractOtcMarket); }
std::string GetPaymentVaultAddress(const Settings& settings) { return One(settings, keys::kContractPaymentVault); }
std::string GetRevenueDistributorAddress(const Settings& settings) { return One(settings, keys::kContractRevenueDistributor); }
std::string GetMiningRewardDistributorAddress(const Settings& settings) { return One(settings, keys::kContractMiningRewardDistributor); }
std::string GetCashbackDistributorAddress(const Settings& settings) { return One(settings, keys::kContractCashbackDistributor); }
std::string GetReferralDistributorAddress(const Settings& settings) { return One(settings, keys::kContractReferralDistributor); }

std::map<std::string, std::string> BuildProjectTokens(const Settings& settings) {
  static constexpr std::pair<std::string_view, std::string_view> kContracts[] = {
      {keys::kContractStablecoin, "Stablecoin"},
      {keys::kContractPeltoToken, "PeltoToken"},
      {keys::kContractOtcMarket, "OTCMarket"},
      {keys::kContractPaymentVault, "PaymentVault"},
      {keys::kContractRevenueDistributor, "RevenueDistributor"},
      {keys::kContractMiningRewardDistributor, "MiningRewardDistributor"},
      {keys::kContractCashbackDistributor, "CashbackDistributor"},
      {keys::kContractReferralDistributor, "ReferralDistributor"},
  };
  std::map<std::string, std::string> tokens;
  for (const auto& [key, name] : kContracts) {
    if (auto address = settings.Get(key); !address.empty()) tokens.emplace(std::move(address), name);
  }
  return tokens;
}

std::string GetCfApiToken(const Settings& settings) { return One(settings, keys::kCfApiToken); }
std::string GetCfAccountId(const Settings& settings) { return One(settings, keys::kCfAccountId); }
std::string GetCfKvUsersNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvUsersNamespaceId); }
std::string GetCfKvContributorsNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvContributorsNamespaceId); }
std::string GetCfKvProofsNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvProofsNamespaceId); }
std::string GetCfKvSettlementsNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvSettlementsNamespaceId); }
std::string GetCfKvAuthzNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvAuthzNamespaceId); }
std::string GetCfKvP2pMarketplaceNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvP2pMarketplaceNamespaceId); }
std::string GetCfKvCashbackNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvCashbackNamespaceId); }
std::string GetCfKvHolderNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvHolderNamespaceId); }
std::string GetCfKvApikeyNamespaceId(const Settings& settings) { return One(settings, keys::kCfKvApikeyNamespaceId); }
std::string GetTelegramBotToken(const Settings& settings) { return One(settings, keys::kTelegramBotToken); }
std::string GetTelegramChatId(const Settings& settings) { return One(settings, keys::kTelegramChatId); }
std::string GetDiscordWebhook(const Settings& settings) { return One(settings, keys::kDiscordWebhook); }
std::string GetDiscordClaimFailure(const Settings& settings) { return One(settings, keys::kDiscordClaimFailure); }
std::string GetCfKvBaseUrl(const Settings& settings) { return One(settings, keys::kCfKvBaseUrl); }
std::string GetTelegramApiBaseUrl(const Settings& settings) { return One(settings, keys::kTelegramApiBaseUrl); }

}  // namespace pelto::builtin
