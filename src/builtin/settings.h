// Built-in settings: credentials, tokens, crash-report DSNs, treasury addresses, the chain
// endpoint, contract addresses and service addresses that the program needs before the
// user has configured anything.
//
// Nothing is compiled in. Values come from a JSON settings file outside the repository
// (kept at mode 0600) and from environment variables, which override it:
//   file:  $PELTO_SETTINGS_FILE, else $XDG_CONFIG_HOME/pelto/settings.json, else
//          $HOME/.config/pelto/settings.json; a flat object of key -> text (or, for
//          lists, an array of texts or one comma-separated text);
//   env:   PELTO_<KEY in upper case>, e.g. PELTO_OPENROUTER_API_KEYS (lists are
//          comma-separated); a non-empty variable replaces the file's value.
// Any value (any list entry) may be plain or "obf:" + the form of EncodeString; the
// getters decode it at every call and give empty text for a value that does not decode.
// An empty value leaves its feature out. docs/configuration.md lists every key.
//
// Never log a value obtained here.
//
// The process-wide settings are loaded once, on first use (or by LoadProcessSettings);
// Install replaces them (tests of the edge). Only the edge reads them (main, the root
// context, a command-line program's main); every other module reads the Settings value
// its creator gave it, so each getter takes the settings it reads. All functions are safe
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::builtin {

using EnvMap = std::map<std::string, std::string>;

// Keys of the settings file (the environment variable is "PELTO_" + the key in upper case).
namespace keys {
inline constexpr std::string_view kEtherscanApiKeys = "etherscan_api_keys";
inline constexpr std::string_view kOpenRouterApiKeys = "openrouter_api_keys";
inline constexpr std::string_view kZaiApiKeys = "zai_api_keys";
inline constexpr std::string_view kGeminiApiKeys = "gemini_api_keys";
inline constexpr std::string_view kHfApiKeys = "hf_api_keys";
inline constexpr std::string_view kCloudflareApiKeys = "cloudflare_api_keys";
inline constexpr std::string_view kTreasuryAddresses = "treasury_addresses";
inline constexpr std::string_view kSentryDsns = "sentry_dsns";

inline constexpr std::string_view kChainRpcUrl = "chain_rpc_url";
inline constexpr std::string_view kModelHubDomain = "model_hub_domain";
inline constexpr std::string_view kModelHubGraniteAccount = "model_hub_granite_account";
inline constexpr std::string_view kModelHubMiniLMAccount = "model_hub_minilm_account";
inline constexpr std::string_view kLlamaCppReleaseTag = "llama_cpp_release_tag";
inline constexpr std::string_view kLlamaCppReleaseDigests = "llama_cpp_release_digests";
inline constexpr std::string_view kLlamaCppReleaseApiUrl = "llama_cpp_release_api_url";
inline constexpr std::string_view kLlamaCppReleaseDownloadUrl = "llama_cpp_release_download_url";
inline constexpr std::string_view kLlamaCppBuilderRepository = "llama_cpp_builder_repository";
inline constexpr std::string_view kStableDiffusionReleaseApiUrl = "stable_diffusion_release_api_url";
inline constexpr std::string_view kStableDiffusionReleaseDownloadUrl = "stable_diffusion_release_download_url";
inline constexpr std::string_view kStableDiffusionRepositoryOwner = "stable_diffusion_repository_owner";
inline constexpr std::string_view kStableDiffusionReleaseTag = "stable_diffusion_release_tag";
inline constexpr std::string_view kStableDiffusionReleaseDigests = "stable_diffusion_release_digests";
inline constexpr std::string_view kWhisperModelOwner = "whisper_model_owner";
inline constexpr std::string_view kWhisperLibraryReleaseUrl = "whisper_library_release_url";
inline constexpr std::string_view kWhisperLibrarySha256 = "whisper_library_sha256";
inline constexpr std::string_view kDownloadProbeAddress = "download_probe_address";
inline constexpr std::string_view kPollinationsBaseUrl = "pollinations_base_url";
inline constexpr std::string_view kPollinationsApiKey = "pollinations_api_key";
inline constexpr std::string_view kZaiBaseUrl = "zai_base_url";
inline constexpr std::string_view kOpenAIBaseUrl = "openai_base_url";
inline constexpr std::string_view kOpenRouterBaseUrl = "openrouter_base_url";
inline constexpr std::string_view kBraveSearchBaseUrl = "brave_search_base_url";
inline constexpr std::string_view kBraveSearchApiKey = "brave_search_api_key";
inline constexpr std::string_view kDuckDuckGoBaseUrl = "duckduckgo_base_url";
inline constexpr std::string_view kGeminiBaseUrl = "gemini_base_url";
inline constexpr std::string_view kCloudflareAiBaseUrl = "cloudflare_ai_base_url";
inline constexpr std::string_view kCloudflareAiTimeoutSeconds = "cloudflare_ai_timeout_seconds";
inline constexpr std::string_view kPlaceholderImageBaseUrl = "placeholder_image_base_url";
inline constexpr std::string_view kRecorderInputFormat = "recorder_input_format";
inline constexpr std::string_view kRecorderInputDevice = "recorder_input_device";
inline constexpr std::string_view kFfmpegDownloadPage = "ffmpeg_download_page";
inline constexpr std::string_view kModelStreamIdleSeconds = "model_stream_idle_seconds";
inline constexpr std::string_view kChainStreamIdleSeconds = "chain_stream_idle_seconds";
inline constexpr std::string_view kModelReplyMaxBytes = "model_reply_max_bytes";
inline constexpr std::string_view kLlamaContextSize = "llama_context_size";
inline constexpr std::string_view kLlamaChatThreads = "llama_chat_threads";
inline constexpr std::string_view kLlamaEmbeddingThreads = "llama_embedding_threads";
inline constexpr std::string_view kDuckDBThreads = "duckdb_threads";

inline constexpr std::string_view kContractStablecoin = "contract_stablecoin";
inline constexpr std::string_view kContractPeltoToken = "contract_pelto_token";
inline constexpr std::string_view kContractOtcMarket = "contract_otc_market";
inline constexpr std::string_view kContractPaymentVault = "contract_payment_vault";
inline constexpr std::string_view kContractRevenueDistributor = "contract_revenue_distributor";
inline constexpr std::string_view kContractMiningRewardDistributor = "contract_mining_reward_distributor";
inline constexpr std::string_view kContractCashbackDistributor = "contract_cashback_distributor";
inline constexpr std::string_view kContractReferralDistributor = "contract_referral_distributor";

inline constexpr std::string_view kCfApiToken = "cf_api_token";
inline constexpr std::string_view kCfAccountId = "cf_account_id";
inline constexpr std::string_view kCfKvUsersNamespaceId = "cf_kv_users_namespace_id";
inline constexpr std::string_view kCfKvContributorsNamespaceId = "cf_kv_contributors_namespace_id";
inline constexpr std::string_view kCfKvProofsNamespaceId = "cf_kv_proofs_namespace_id";
inline constexpr std::string_view kCfKvSettlementsNamespaceId = "cf_kv_settlements_namespace_id";
inline constexpr std::string_view kCfKvAuthzNamespaceId = "cf_kv_authz_namespace_id";
inline constexpr std::string_view kCfKvP2pMarketplaceNamespaceId = "cf_kv_p2p_marketplace_namespace_id";
inline constexpr std::string_view kCfKvCashbackNamespaceId = "cf_kv_cashback_namespace_id";
inline constexpr std::string_view kCfKvHolderNamespaceId = "cf_kv_holder_namespace_id";
inline constexpr std::string_view kCfKvApikeyNamespaceId = "cf_kv_apikey_namespace_id";
inline constexpr std::string_view kTelegramBotToken = "telegram_bot_token";
inline constexpr std::string_view kTelegramChatId = "telegram_chat_id";
inline constexpr std::string_view kDiscordWebhook = "discord_webhook";
inline constexpr std::string_view kDiscordClaimFailure = "discord_claim_failure";
inline constexpr std::string_view kCfKvBaseUrl = "cf_kv_base_url";
inline constexpr std::string_view kCfKvTimeoutSeconds = "cf_kv_timeout_seconds";
inline constexpr std::string_view kTelegramApiBaseUrl = "telegram_api_base_url";
}  // namespace keys

// "PELTO_" + key in upper case.
std::string EnvName(std::string_view key);

// The configuration folder: $XDG_CONFIG_HOME/pelto (when absolute), else
// $HOME/.config/pelto; empty when neither can be named. Not created here.
std::string ConfigFolder(const EnvMap& env);

// The settings file: PELTO_SETTINGS_FILE, else settings.json in the configuration folder;
// empty when none can be named.
std::string SettingsPath(const EnvMap& env);

// The process environment's variables (all of them).
EnvMap ProcessEnvironment();

// One immutable set of stored (possibly obfuscated) values.
class Settings {
 public:
  Settings() = default;

  // Reads the file at `path` (a missing file is no problem) and keeps the PELTO_ variables
  // of `env`. Never fails: an unreadable or malformed file, or a key of the wrong kind,
  // is recorded in problems() (without any value) and left out.
  static Settings Load(const std::string& path, const EnvMap& env);
  // From a parsed file object and an environment (tests, tools).
  static Settings FromJson(const base::Json& file, const EnvMap& env = {});

  // The plain value of a single-valued key; empty when unset, not a text, or not decodable.
  std::string Get(std::string_view key) const;
  // The plain entries of a list key, in order; an entry that does not decode is empty text.
  std::vector<std::string> GetList(std::string_view key) const;

  // Where the file values came from (empty when none) and what went wrong on loading:
  // texts naming the path, a byte offset or a key, never a value.
  const std::string& path() const { return path_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::string StoredText(std::string_view key, bool* is_list) const;
  void Check();

  std::string path_;
  std::map<std::string, base::Json, std::less<>> file_;  // text or array of texts
  std::map<std::string, std::string, std::less<>> env_;  // PELTO_* variables
  std::vector<std::string> problems_;
};

// The process-wide settings, loaded on first use from SettingsPath() and the environment.
std::shared_ptr<const Settings> Current();
// Loads (or reloads) the process-wide settings and returns them; the entry point calls it
// first and logs problems().
std::shared_ptr<const Settings> LoadProcessSettings();
// Replaces the process-wide settings.
void Install(Settings settings);

// A plain stored value: "obf:" values decoded (empty text when that fails), others as is.
std::string Reveal(std::string_view stored);

// One entry of `list` chosen by a generator seeded with `seed`; empty text for an empty
// list. The same seed always chooses the same entry.
std::string PickWithSeed(const std::vector<std::string>& list, std::int64_t seed);

// EIP-55 mixed-case checksum form, with "0x", of a 20-byte address given as 40 hex digits
// (with or without "0x", any case). Anything else gives empty text rather than an address
// nobody controls.
std::string ChecksumAddress(std::string_view address);

// --- Getters of the settings given. Lists are built again (and decoded) at every call; a
// pick seeds a new generator with the current Unix time in nanoseconds. ---

std::vector<std::string> GetEtherscanApiKeys(const Settings& settings);
std::string GetRandomEtherscanApiKey(const Settings& settings);
std::vector<std::string> GetOpenRouterApiKeys(const Settings& settings);
std::string GetRandomOpenRouterApiKey(const Settings& settings);
std::string GetRandomZaiApiKey(const Settings& settings);
std::vector<std::string> GetGeminiApiKeys(const Settings& settings);
std::string GetRandomGeminiApiKey(const Settings& settings);
std::vector<std::string> GetHfApiKeys(const Settings& settings);
std::string GetRandomHfApiKey(const Settings& settings);
// Each "account id:API token".
std::vector<std::string> GetCloudflareApiKeys(const Settings& settings);
std::string GetRandomCloudflareApiKey(const Settings& settings);
std::vector<std::string> GetTreasuryAddresses(const Settings& settings);
// In checksum case; empty when the list is empty or the chosen entry is no address.
std::string GetRandomTreasuryAddress(const Settings& settings);
// Crash-report DSNs; empty list when crash reports are off.
std::vector<std::string> GetSentryDsns(const Settings& settings);

// The chain's JSON-RPC endpoint (also decides mainnet or testnet).
std::string GetChainRpcUrl(const Settings& settings);
// The model hub's host name, looked for in download URLs. The local runtime's model
// addresses start at "https://" + this name, or at the value itself when it has a scheme.
std::string GetModelHubDomain(const Settings& settings);
// Owner accounts of the hub repositories of the individual publishers of the runtime's
// catalog models (Granite and Qwen-VL; MiniLM).
std::string GetModelHubGraniteAccount(const Settings& settings);
std::string GetModelHubMiniLMAccount(const Settings& settings);
// The speech models' hub repository owner ("<owner>/whisper.cpp"), the full address of
// the speech library's tagged release in the release API, and the SHA-256 digest (hex)
// of its library asset.
std::string GetWhisperModelOwner(const Settings& settings);
std::string GetWhisperLibraryReleaseUrl(const Settings& settings);
std::string GetWhisperLibrarySha256(const Settings& settings);
// "host:port" (port 53 when none) that a download connects to first to tell whether any
// network is there; empty: no probe.
std::string GetDownloadProbeAddress(const Settings& settings);
// The llama.cpp release the runtime installs: its tag (of the generation the bindings
// are declared for) and the SHA-256 digest of each asset, each entry "asset=hex digits".
std::string GetLlamaCppReleaseTag(const Settings& settings);
std::vector<std::string> GetLlamaCppReleaseDigests(const Settings& settings);
// Origins ("https://host") of the release API and of the release download site, and the
// "owner/repository" of the builder that publishes the Linux CUDA and ARM64 Vulkan builds.
std::string GetLlamaCppReleaseApiUrl(const Settings& settings);
std::string GetLlamaCppReleaseDownloadUrl(const Settings& settings);
std::string GetLlamaCppBuilderRepository(const Settings& settings);
// The image engine's program: origins ("https://host") of the release API and of the
// release download site, the owner of its repository, the release it installs (empty:
// the latest) and the SHA-256 digest of each asset it may install ("asset=hex digits").
std::string GetStableDiffusionReleaseApiUrl(const Settings& settings);
std::string GetStableDiffusionReleaseDownloadUrl(const Settings& settings);
std::string GetStableDiffusionRepositoryOwner(const Settings& settings);
std::string GetStableDiffusionReleaseTag(const Settings& settings);
std::vector<std::string> GetStableDiffusionReleaseDigests(const Settings& settings);
std::string GetPollinationsBaseUrl(const Settings& settings);
std::string GetPollinationsApiKey(const Settings& settings);
std::string GetZaiBaseUrl(const Settings& settings);
// Root of the default OpenAI endpoint (path "/v1"); the only host that receives the
// OPENAI_* environment credentials.
std::string GetOpenAIBaseUrl(const Settings& settings);
std::string GetOpenRouterBaseUrl(const Settings& settings);
// Origin of the Brave Search API (path "/res/v1" follows it); web search skips Brave
// without it.
std::string GetBraveSearchBaseUrl(const Settings& settings);
// The Brave subscription token: BRAVE_SEARCH_API_KEY when set, else the settings.
std::string GetBraveSearchApiKey(const Settings& settings);
// Origin of the DuckDuckGo instant-answer API (no path follows it).
std::string GetDuckDuckGoBaseUrl(const Settings& settings);
// Root of the Gemini API (path "/v1beta"); the Google provider's Gemini backend sends
// nothing without it unless the caller names a base URL of its own.
std::string GetGeminiBaseUrl(const Settings& settings);
// Root of the Cloudflare API for Workers AI ("/accounts/<id>/ai/run/<model>" follows);
// empty by default, so no image goes to Workers AI until it is set.
std::string GetCloudflareAiBaseUrl(const Settings& settings);
// Origin of the placeholder-image service whose links the image designer hands out
// (path "/seed/<seed>/<width>/<height>" follows it); the links are never fetched.
std::string GetPlaceholderImageBaseUrl(const Settings& settings);
// ffmpeg's input format and device for microphone recordings ("pulse" and "default"
// when unset; "alsa" with a card name works the same way).
std::string GetRecorderInputFormat(const Settings& settings);
std::string GetRecorderInputDevice(const Settings& settings);
// Where the recorder tells the user to get ffmpeg when none is installed.
std::string GetFfmpegDownloadPage(const Settings& settings);

// Limits on what a model endpoint streams (docs/configuration.md). A value that is unset,
// not a number, zero, negative or out of range gives the default: none of them can turn
// a limit off.
inline constexpr base::Duration kDefaultModelStreamIdle = std::chrono::seconds(120);
inline constexpr base::Duration kDefaultChainStreamIdle = std::chrono::seconds(120);
inline constexpr std::int64_t kDefaultModelReplyMaxBytes = std::int64_t{4} << 20;
// How long a model stream may go without a byte ("model_stream_idle_seconds", whole
// seconds up to 86400).
base::Duration GetModelStreamIdleTimeout(const Settings& settings);
// How long the fallback chain waits for the next part once a model has sent its first
// ("chain_stream_idle_seconds", up to 86400, fractions allowed).
base::Duration GetChainStreamIdleTimeout(const Settings& settings);
// The most text, reasoning and tool arguments one reply may add up to, in bytes
// ("model_reply_max_bytes", up to 1 GiB).
std::int64_t GetModelReplyMaxBytes(const Settings& settings);
// The time limit of one Workers AI image call ("cloudflare_ai_timeout_seconds", up to
// 86400, fractions allowed; 120 s when unset or out of range).
inline constexpr base::Duration kDefaultCloudflareAiTimeout = std::chrono::seconds(120);
base::Duration GetCloudflareAiTimeout(const Settings& settings);

// The local runtime's sizes (docs/configuration.md); 0 (unset, not a whole number, out
// of range) lets the runtime choose: the context from the model and the memory, the
// threads from the physical cores.
uint32_t GetLlamaContextSize(const Settings& settings);      // "llama_context_size", 256 to 1048576 positions
int32_t GetLlamaChatThreads(const Settings& settings);       // "llama_chat_threads", 1 to 256
int32_t GetLlamaEmbeddingThreads(const Settings& settings);  // "llama_embedding_threads", 1 to 256
// DuckDB's worker threads for the vector store; 0 (unset, not a whole number, out of
// range) for a quarter of the cores.
int32_t GetDuckDBThreads(const Settings& settings);          // "duckdb_threads", 1 to 256

std::string GetStablecoinAddress(const Settings& settings);
std::string GetPeltoTokenAddress(const Settings& settings);
std::string GetOtcMarketAddress(const Settings& settings);
std::string GetPaymentVaultAddress(const Settings& settings);
std::string GetRevenueDistributorAddress(const Settings& settings);
std::string GetMiningRewardDistributorAddress(const Settings& settings);
std::string GetCashbackDistributorAddress(const Settings& settings);
std::string GetReferralDistributorAddress(const Settings& settings);

// Contract address (as configured, case kept) -> contract name ("Stablecoin",
// "PeltoToken", "OTCMarket", "PaymentVault", "RevenueDistributor",
// "MiningRewardDistributor", "CashbackDistributor", "ReferralDistributor"); contracts
// without an address are left out.
std::map<std::string, std::string> BuildProjectTokens(const Settings& settings);

std::string GetCfApiToken(const Settings& settings);
std::string GetCfAccountId(const Settings& settings);
std::string GetCfKvUsersNamespaceId(const Settings& settings);
std::string GetCfKvContributorsNamespaceId(const Settings& settings);
std::string GetCfKvProofsNamespaceId(const Settings& settings);
std::string GetCfKvSettlementsNamespaceId(const Settings& settings);
std::string GetCfKvAuthzNamespaceId(const Settings& settings);
std::string GetCfKvP2pMarketplaceNamespaceId(const Settings& settings);
std::string GetCfKvCashbackNamespaceId(const Settings& settings);
std::string GetCfKvHolderNamespaceId(const Settings& settings);
std::string GetCfKvApikeyNamespaceId(const Settings& settings);
std::string GetTelegramBotToken(const Settings& settings);
std::string GetTelegramChatId(const Settings& settings);
std::string GetDiscordWebhook(const Settings& settings);
std::string GetDiscordClaimFailure(const Settings& settings);
// Root of the remote key-value service's REST API (the account path follows it); the
// ledger is absent without it.
std::string GetCfKvBaseUrl(const Settings& settings);
// Time limit of each request to the key-value service ("cf_kv_timeout_seconds": a
// positive number of seconds up to 86400, fractions allowed; anything else 30 s).
inline constexpr base::Duration kDefaultCfKvTimeout = std::chrono::seconds(30);
base::Duration GetCfKvRequestTimeout(const Settings& settings);
// Root of the Telegram Bot API ("/bot<token>/sendMessage" follows it).
std::string GetTelegramApiBaseUrl(const Settings& settings);

}  // namespace pelto::builtin
