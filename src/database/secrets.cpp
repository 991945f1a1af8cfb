/*
 * Encrypts single column values, keeps the encryption key in a file, and offers the encryption to
 * SQL as scalar functions. LoadOrCreateKey yields the key, FieldCipher::Create turns it into a
 * cipher, and SecretFunctions binds that cipher into the lambdas that call Seal and Open. ReadKey
 * tells an absent key from an unreadable one, and PublishKey does not overwrite, so several
 * processes starting together settle on one key.
 */
#include "database/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <botan/aead.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/system_rng.h>
#include <fmt/format.h>

namespace pelto::database {

using base::Bytes;
using base::Fail;
using base::Result;

namespace {
constexpr size_t kNonceSize = 12;
constexpr size_t kKeySize = 32;
}  // namespace

Result<std::shared_ptr<FieldCipher>> FieldCipher::Create(const Bytes& key) {
  if (key.size() != kKeySize) return Fail(fmt::format("field key must be {} bytes, got {}", kKeySize, key.size()));
  return std::shared_ptr<FieldCipher>(new FieldCipher(key));
}

// Builds nonce, ciphertext and tag in the order in which Open takes them apart. Six bytes of text
// become 12 + 6 + 16 = 34 bytes, or 48 Base64 characters after the marker.
Result<std::string> FieldCipher::Seal(std::string_view plain) const {
  try {
    auto enc = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::ENCRYPTION);
    enc->set_key(key_.data(), key_.size());
    Botan::secure_vector<std::uint8_t> nonce(kNonceSize);
    // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
    Botan::system_rng().randomize(nonce.data(), nonce.size());
    enc->start(nonce);
    Botan::secure_vector<std::uint8_t> buf(plain.begin(), plain.end());
    enc->finish(buf);
    std::string raw(nonce.begin(), nonce.end());
    raw.append(buf.begin(), buf.end());
    return std::string(kSealedMarker) + base::Base64Encode(raw);
  } catch (const std::exception& e) {
    return Fail(fmt::format("failed to encrypt: {}", e.what()));
  }
}

Result<std::string> FieldCipher::Open(std::string_view stored) const {
  if (!stored.starts_with(kSealedMarker)) return std::string(stored);
  auto raw = base::Base64Decode(stored.substr(kSealedMarker.size()));
  // Empty text seals to 12 + 16 = 28 bytes, nonce and tag, so anything shorter is damaged. The
  // check also keeps the iterators below within the buffer.
  if (!raw || raw->size() < kNonceSize + 16) return Fail("failed to decrypt: malformed sealed value");
  try {
    auto dec = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::DECRYPTION);
    dec->set_key(key_.data(), key_.size());
    dec->start(raw->data(), kNonceSize);
    Botan::secure_vector<std::uint8_t> buf(raw->begin() + kNonceSize, raw->end());
    // Throws when the tag does not match, so text that fails the check is not returned; otherwise
    // the tag is cut off and buf holds the plain text.
    dec->finish(buf);
    return std::string(buf.begin(), buf.end());
  } catch (const std::exception&) {
    return Fail("failed to decrypt: authentication failed (wrong key or damaged value)");
  }
}

namespace {

// The key in the file at `path`; nullopt when there is no such file.
Result<std::optional<Bytes>> ReadKey(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means no key. Another error, such as denied permission, must fail, or
    // LoadOrCreateKey would carry on as if no key had been made.
    if (errno == ENOENT) return std::optional<Bytes>();
    return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  // One byte more than a key, so that a longer file is noticed: it reads as 33 bytes, not 32.
  Bytes key(kKeySize + 1);
  ssize_t n = ::read(fd, key.data(), key.size());
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Fail(fmt::format("read {}: {}", path.string(), std::strerror(read_errno)));
  if (static_cast<size_t>(n) != kKeySize) return Fail(fmt::format("key file {} is damaged", path.string()));
  key.resize(kKeySize);
  return std::optional<Bytes>(std::move(key));
}

// Puts `key` at `path` unless a file is there already; true when this call put it there.
Result<bool> PublishKey(const std::filesystem::path& path, const Bytes& key) {
  auto folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    // A folder made for the key is the user's alone, like the key.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  // Threads of one process share its id, so random bytes keep their temporary names apart.
  auto nonce = base::RandomBytes(8);
  std::uint64_t tag = 0;
  for (auto b : nonce) tag = tag << 8 | b;
  // Placed beside the key because link() cannot cross file systems.
  std::string temp = (folder / fmt::format(".{}.{}-{:016x}.tmp", path.filename().string(), ::getpid(), tag)).string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", temp, std::strerror(errno)));
  // The bytes must reach the disk before the name exists, or a crash could leave an empty key file
  // at `path`.
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return Fail(fmt::format("write {}: {}", temp, std::strerror(write_errno)));
  }
  // link() never replaces: of two starts racing, exactly one key is published.
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno == EEXIST) return false;
  if (linked != 0) return Fail(fmt::format("link {}: {}", path.string(), std::strerror(link_errno)));
  // Syncing the folder lets the new name survive a crash as well; a failure here is ignored, as
  // the key is already in place.
  if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

Result<SealingKey> KeyFileStore::LoadOrCreateKey() {
  PELTO_ASSIGN_OR_RETURN(auto existing, ReadKey(path_));
  if (existing) return SealingKey{.bytes = std::move(*existing), .is_new = false};

  // With equal paths the removal below would delete the key in use.
  if (!legacy_.empty() && legacy_ != path_) {
    PELTO_ASSIGN_OR_RETURN(auto old, ReadKey(legacy_));
    if (old) {
      PELTO_TRY(PublishKey(path_, *old));
      // Whoever published, the key at path_ is the one in use from now on.
      PELTO_ASSIGN_OR_RETURN(auto moved, ReadKey(path_));
      if (!moved) return Fail(fmt::format("key file {} vanished", path_.string()));
      std::error_code ec;
      // If this fails, later starts still find path_ first and do not look at legacy_.
      std::filesystem::remove(legacy_, ec);
      return SealingKey{.bytes = std::move(*moved), .is_new = false};
    }
  }

  Bytes fresh = base::RandomBytes(kKeySize);
  // Another process may have made a key, or moved the legacy one, since the reads above; then the
  // fresh key is dropped and the one on disk is returned.
  PELTO_ASSIGN_OR_RETURN(bool published, PublishKey(path_, fresh));
  if (published) return SealingKey{.bytes = std::move(fresh), .is_new = true};
  PELTO_ASSIGN_OR_RETURN(auto theirs, ReadKey(path_));
  if (!theirs) return Fail(fmt::format("key file {} vanished", path_.string()));
  return SealingKey{.bytes = std::move(*theirs), .is_new = false};
}

// There is no salt, so equal texts give equal digests and a key can be looked up by its digest.
std::string Sha256Hex(std::string_view text) {
  auto h = Botan::HashFunction::create_or_throw("SHA-256");
  h->update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return Botan::hex_encode(h->final(), false);
}

// The lambdas that use the cipher share its ownership, so it lives as long as they do.
std::vector<ScalarFunction> SecretFunctions(std::shared_ptr<const FieldCipher> cipher) {
  auto text_arg = [](std::span<const Value> args) -> const std::string* {
    return std::get_if<std::string>(&args[0]);
  };
  std::vector<ScalarFunction> out;
  out.push_back({"pelto_seal", 1, [cipher, text_arg](std::span<const Value> args) -> Result<Value> {
                   if (std::holds_alternative<std::monostate>(args[0])) return Value();
                   const std::string* s = text_arg(args);
                   if (!s) return Fail("pelto_seal: argument is not text");
                   PELTO_ASSIGN_OR_RETURN(auto sealed, cipher->Seal(*s));
                   return Value(std::move(sealed));
                 }});
  out.push_back({"pelto_open", 1, [cipher, text_arg](std::span<const Value> args) -> Result<Value> {
                   const std::string* s = text_arg(args);
                   if (!s) return args[0];
                   // A value sealed under a key that is gone cannot come back; it reads as
                   // absent, so the program still starts and the next write replaces it.
                   auto plain = cipher->Open(*s);
                   if (!plain) return Value();
                   return Value(std::move(*plain));
                 }});
  out.push_back({"pelto_sha256_hex", 1, [text_arg](std::span<const Value> args) -> Result<Value> {
                   if (std::holds_alternative<std::monostate>(args[0])) return Value();
                   const std::string* s = text_arg(args);
                   if (!s) return Fail("pelto_sha256_hex: argument is not text");
                   return Value(Sha256Hex(*s));
                 }});
  return out;
}

}  // namespace pelto::database
