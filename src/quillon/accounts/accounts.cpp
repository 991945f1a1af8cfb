#include "quillon/accounts/accounts.h"

#include <filesystem>
#include <functional>

#include <botan/system_rng.h>
#include <fmt/format.h>

#include "eth/address.h"
#include "paths/paths.h"
#include "quillon/db/address_book.h"

namespace pelto::quillon::accounts {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string Join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

// A name no other writer picks: the file's own name behind a dot, and 8 random bytes.
std::string TemporaryName(std::string_view name) {
  std::uint8_t bytes[8];
  Botan::system_rng().randomize(bytes, sizeof bytes);
  std::string out = fmt::format(".{}.tmp-", name);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Writes `data` as `folder`/`name` whole: a temporary file made exclusively (0600) in the
// same folder and synced, checked by `verify` when given, then renamed into place. On any
// failure the temporary file is removed and whatever was there stays.
base::Status WriteWhole(const base::FileSystem& fs, const std::string& folder, std::string_view name,
                        std::string_view data, const std::function<base::Status(const std::string&)>& verify = {}) {
  (void)fs.MkdirAll(folder, kFolderMode);  // a failure shows in the create
  const std::string temp = Join(folder, TemporaryName(name));
  base::Status st = fs.CreateFile(temp, data, kFileMode);
  if (st && verify) st = verify(temp);
  if (st) st = fs.Rename(temp, Join(folder, name));
  if (!st) (void)fs.Remove(temp);
  return st;
}

struct KeystoreAddress {
  std::string address{};
};
PELTO_JSON(KeystoreAddress, PELTO_FIELD(address, "address"))

}  // namespace

Options DefaultOptions() { return {.folder = paths::Quillon(), .keystores = paths::QuillonKeystores()}; }

base::Result<std::string> Accounts::StorePrivateKeyWithKeystore(std::string_view private_key_hex,
                                                                std::string_view password) const {
  PELTO_ASSIGN_OR_RETURN(eth::PrivateKey key, eth::PrivateKey::FromHex(private_key_hex));
  PELTO_ASSIGN_OR_RETURN(std::string json, eth::EncryptKey(key, password, options_.scrypt, *options_.kdf));
  const std::string name = eth::ChecksumHex(key.address()) + ".json";
  // Only a file that opens with the password, to the same key, may replace a keystore.
  auto read_back = [&](const std::string& temp) -> base::Status {
    PELTO_ASSIGN_OR_RETURN(std::string written, options_.fs->ReadFile(temp, util::account::kMaxKeystoreBytes));
    auto opened = eth::DecryptKey(base::Ctx::Background(), written, password, *options_.kdf);
    if (!opened) return base::Fail(base::Errorf("written keystore does not open: {}", opened.error()));
    if (opened->bytes() != key.bytes()) return base::Fail("written keystore does not open: it holds another key");
    return base::Ok();
  };
  PELTO_TRY(WriteWhole(*options_.fs, options_.keystores, name, json, read_back));
  return Join(options_.keystores, name);
}

base::Result<std::string> Accounts::VerifyKeystore(const std::string& path) const {
  PELTO_ASSIGN_OR_RETURN(std::string text, options_.fs->ReadFile(path, util::account::kMaxKeystoreBytes));
  PELTO_ASSIGN_OR_RETURN(KeystoreAddress found, base::FromJsonText<KeystoreAddress>(text));
  return "0x" + found.address;
}

base::Status Accounts::StoreAccountRecord(const AccDesc& record) const {
  return WriteWhole(*options_.fs, options_.folder, record.address + ".json", base::ToJsonText(record));
}

base::Result<util::account::Account> Accounts::UnlockKeystoreAccountWithPassword(std::string_view password,
                                                                                 const AccDesc& record) const {
  auto account = util::account::NewKeystoreAccount(record.keypath, password, KeystoreReading());
  if (!account) {
    Print(fmt::format("Unlocking keystore '{}' failed: {}. Abort!\n", record.keypath, account.error().message()));
  }
  return account;
}

std::map<std::string, AccDesc> Accounts::GetAccounts() const {
  std::map<std::string, AccDesc> out;
  auto entries = options_.fs->ReadDir(options_.folder);
  if (!entries) {
    Print(fmt::format("Getting accounts failed: {}.\n", entries.error().message()));
    return out;
  }
  for (const base::DirEntry& entry : *entries) {
    if (!entry.name.ends_with(".json")) continue;
    const std::string path = Join(options_.folder, entry.name);
    auto text = options_.fs->ReadFile(path, kMaxRecordBytes);
    if (!text) {
      Print(fmt::format("Reading account description failed: {}. Ignore and continue.\n", text.error().message()));
      continue;
    }
    auto record = base::FromJsonText<AccDesc>(*text);
    if (!record) {
      Print(fmt::format("Reading account {} description failed: {}. Ignore and continue.\n", path,
                        record.error().message()));
      continue;
    }
    // The file's own name: a folder whose path holds 40 hex digits names no account.
    auto address = db::PathToAddress(entry.name);
    if (!address) continue;
    out[*address] = std::move(*record);
  }
  return out;
}

}  // namespace pelto::quillon::accounts
