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

std::string Pick(std::string_view key) {
  return PickWithSeed(Current()->GetList(key), base::UnixNanos());
}

std::string One(std::string_view key) { return Current()->Get(key); }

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

std::vector<std::string> getEtherscanApiKeys() { return Current()->GetList(keys::kEtherscanApiKeys); }
std::string GetRandomEtherscanApiKey() { return Pick(keys::kEtherscanApiKeys); }
std::vector<std::string> GetOpenRouterApiKeys() { return Current()->GetList(keys::kOpenRouterApiKeys); }
std::string GetRandomOpenRouterApiKey() { return Pick(keys::kOpenRouterApiKeys); }
std::string GetRandomZaiApiKey() { return Pick(keys::kZaiApiKeys); }
std::vector<std::string> GetGeminiApiKeys() { return Current()->GetList(keys::kGeminiApiKeys); }
std::string GetRandomGeminiApiKey() { return Pick(keys::kGeminiApiKeys); }
std::vector<std::string> GetHfApiKeys() { return Current()->GetList(keys::kHfApiKeys); }
std::string GetRandomHfApiKey() { return Pick(keys::kHfApiKeys); }
std::vector<std::string> GetCloudflareApiKeys() { return Current()->GetList(keys::kCloudflareApiKeys); }
std::string GetRandomCloudflareApiKey() { return Pick(keys::kCloudflareApiKeys); }
std::vector<std::string> GetTreasuryAddresses() { return Current()->GetList(keys::kTreasuryAddresses); }
std::string GetRandomTreasuryAddress() { return ChecksumAddress(Pick(keys::kTreasuryAddresses)); }
std::vector<std::string> GetSentryDsns() { return Current()->GetList(keys::kSentryDsns); }

std::string GetChainRpcUrl() { return One(keys::kChainRpcUrl); }
std::string GetModelHubDomain() { return One(keys::kModelHubDomain); }
std::string GetModelHubGraniteAccount() { return One(keys::kModelHubGraniteAccount); }
std::string GetModelHubMiniLMAccount() { return One(keys::kModelHubMiniLMAccount); }
std::string GetWhisperModelOwner() { return One(keys::kWhisperModelOwner); }
std::string GetWhisperLibraryReleaseUrl() { return One(keys::kWhisperLibraryReleaseUrl); }
std::string GetWhisperLibrarySha256() { return One(keys::kWhisperLibrarySha256); }
std::string GetDownloadProbeAddress() { return One(keys::kDownloadProbeAddress); }
std::string GetLlamaCppReleaseTag() { return One(keys::kLlamaCppReleaseTag); }
std::vector<std::string> GetLlamaCppReleaseDigests() { return Current()->GetList(keys::kLlamaCppReleaseDigests); }
std::string GetLlamaCppReleaseApiUrl() { return One(keys::kLlamaCppReleaseApiUrl); }
std::string GetLlamaCppReleaseDownloadUrl() { return One(keys::kLlamaCppReleaseDownloadUrl); }
std::string GetLlamaCppBuilderRepository() { return One(keys::kLlamaCppBuilderRepository); }
std::string GetStableDiffusionReleaseApiUrl() { return One(keys::kStableDiffusionReleaseApiUrl); }
std::string GetStableDiffusionReleaseDownloadUrl() { return One(keys::kStableDiffusionReleaseDownloadUrl); }
std::string GetStableDiffusionRepositoryOwner() { return One(keys::kStableDiffusionRepositoryOwner); }
std::string GetStableDiffusionReleaseTag() { return One(keys::kStableDiffusionReleaseTag); }
std::vector<std::string> GetStableDiffusionReleaseDigests() {
  return Current()->GetList(keys::kStableDiffusionReleaseDigests);
}
std::string GetPollinationsBaseUrl() { return One(keys::kPollinationsBaseUrl); }
std::string GetPollinationsApiKey() { return One(keys::kPollinationsApiKey); }
std::string GetZaiBaseUrl() { return One(keys::kZaiBaseUrl); }
std::string GetOpenAIBaseUrl() { return One(keys::kOpenAIBaseUrl); }
std::string GetOpenRouterBaseUrl() { return One(keys::kOpenRouterBaseUrl); }
std::string GetBraveSearchBaseUrl() { return One(keys::kBraveSearchBaseUrl); }
std::string GetBraveSearchApiKey() {
  // The variable search users already set for this API comes first.
  if (const char* env = std::getenv("BRAVE_SEARCH_API_KEY"); env != nullptr && *env != '\0') return env;
  return One(keys::kBraveSearchApiKey);
}
std::string GetDuckDuckGoBaseUrl() { return One(keys::kDuckDuckGoBaseUrl); }
std::string GetPlaceholderImageBaseUrl() { return One(keys::kPlaceholderImageBaseUrl); }
std::string GetRecorderInputFormat() {
  std::string v = One(keys::kRecorderInputFormat);
  return v.empty() ? "pulse" : v;
}
std::string GetRecorderInputDevice() {
  std::string v = One(keys::kRecorderInputDevice);
  return v.empty() ? "default" : v;
}
std::string GetFfmpegDownloadPage() { return One(keys::kFfmpegDownloadPage); }
std::string GetGeminiBaseUrl() { return One(keys::kGeminiBaseUrl); }
std::string GetCloudflareAiBaseUrl() { return One(keys::kCloudflareAiBaseUrl); }

namespace {

base::Duration SecondsSetting(std::string_view key, base::Duration fallback, bool whole) {
  auto seconds = base::ParseFloat(base::TrimSpace(One(key)));
  if (!seconds || !(*seconds > 0) || *seconds > 86400.0) return fallback;
  if (whole && *seconds != static_cast<double>(static_cast<std::int64_t>(*seconds))) return fallback;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace

// The HTTP client checks the time between bytes in whole seconds, hence whole seconds here.
base::Duration GetModelStreamIdleTimeout() {
  return SecondsSetting(keys::kModelStreamIdleSeconds, kDefaultModelStreamIdle, true);
}
base::Duration GetCfKvRequestTimeout() { return SecondsSetting(keys::kCfKvTimeoutSeconds, kDefaultCfKvTimeout, false); }
base::Duration GetChainStreamIdleTimeout() {
  return SecondsSetting(keys::kChainStreamIdleSeconds, kDefaultChainStreamIdle, false);
}
base::Duration GetCloudflareAiTimeout() {
  return SecondsSetting(keys::kCloudflareAiTimeoutSeconds, kDefaultCloudflareAiTimeout, false);
}
std::int64_t GetModelReplyMaxBytes() {
  auto bytes = base::ParseInt(base::TrimSpace(One(keys::kModelReplyMaxBytes)));
  if (!bytes || *bytes <= 0 || *bytes > (std::int64_t{1} << 30)) return kDefaultModelReplyMaxBytes;
  return *bytes;
}

namespace {
int64_t WholeIn(std::string_view key, int64_t low, int64_t high) {
  auto v = base::ParseInt(base::TrimSpace(One(key)));
  if (!v || *v < low || *v > high) return 0;
  return *v;
}
}  // namespace

uint32_t GetLlamaContextSize() { return static_cast<uint32_t>(WholeIn(keys::kLlamaContextSize, 256, 1 << 20)); }
int32_t GetLlamaChatThreads() { return static_cast<int32_t>(WholeIn(keys::kLlamaChatThreads, 1, 256)); }
int32_t GetLlamaEmbeddingThreads() { return static_cast<int32_t>(WholeIn(keys::kLlamaEmbeddingThreads, 1, 256)); }
int32_t GetDuckDBThreads() { return static_cast<int32_t>(WholeIn(keys::kDuckDBThreads, 1, 256)); }

std::string GetStablecoinAddress() { return One(keys::kContractStablecoin); }
std::string GetPeltoTokenAddress() { return One(keys::kContractPeltoToken); }
std::string GetOtcMarketAddress() { return One(keys::kContractOtcMarket); }
std::string GetPaymentVaultAddress() { return One(keys::kContractPaymentVault); }
std::string GetRevenueDistributorAddress() { return One(keys::kContractRevenueDistributor); }
std::string GetMiningRewardDistributorAddress() { return One(keys::kContractMiningRewardDistributor); }
std::string GetCashbackDistributorAddress() { return One(keys::kContractCashbackDistributor); }
std::string GetReferralDistributorAddress() { return One(keys::kContractReferralDistributor); }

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

const std::map<std::string, std::string>& ProjectTokens() {
  static const auto* tokens = new std::map<std::string, std::string>(BuildProjectTokens(*Current()));
  return *tokens;
}

std::string GetCfApiToken() { return One(keys::kCfApiToken); }
std::string GetCfAccountId() { return One(keys::kCfAccountId); }
std::string GetCfKvUsersNamespaceId() { return One(keys::kCfKvUsersNamespaceId); }
std::string GetCfKvContributorsNamespaceId() { return One(keys::kCfKvContributorsNamespaceId); }
std::string GetCfKvProofsNamespaceId() { return One(keys::kCfKvProofsNamespaceId); }
std::string GetCfKvSettlementsNamespaceId() { return One(keys::kCfKvSettlementsNamespaceId); }
std::string GetCfKvAuthzNamespaceId() { return One(keys::kCfKvAuthzNamespaceId); }
std::string GetCfKvP2pMarketplaceNamespaceId() { return One(keys::kCfKvP2pMarketplaceNamespaceId); }
std::string GetCfKvCashbackNamespaceId() { return One(keys::kCfKvCashbackNamespaceId); }
std::string GetCfKvHolderNamespaceId() { return One(keys::kCfKvHolderNamespaceId); }
std::string GetCfKvApikeyNamespaceId() { return One(keys::kCfKvApikeyNamespaceId); }
std::string GetTelegramBotToken() { return One(keys::kTelegramBotToken); }
std::string GetTelegramChatId() { return One(keys::kTelegramChatId); }
std::string GetDiscordWebhook() { return One(keys::kDiscordWebhook); }
std::string GetDiscordClaimFailure() { return One(keys::kDiscordClaimFailure); }
std::string GetCfKvBaseUrl() { return One(keys::kCfKvBaseUrl); }
std::string GetTelegramApiBaseUrl() { return One(keys::kTelegramApiBaseUrl); }

}  // namespace pelto::builtin
