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

Result<std::string> FieldCipher::Seal(std::string_view plain) const {
  try {
    auto enc = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::ENCRYPTION);
    enc->set_key(key_.data(), key_.size());
    Botan::secure_vector<std::uint8_t> nonce(kNonceSize);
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
  if (!raw || raw->size() < kNonceSize + 16) return Fail("failed to decrypt: malformed sealed value");
  try {
    auto dec = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::DECRYPTION);
    dec->set_key(key_.data(), key_.size());
    dec->start(raw->data(), kNonceSize);
    Botan::secure_vector<std::uint8_t> buf(raw->begin() + kNonceSize, raw->end());
    dec->finish(buf);
    return std::string(buf.begin(), buf.end());
  } catch (const std::exception&) {
    return Fail("failed to decrypt: authentication failed (wrong key or damaged value)");
  }
}

Result<Bytes> KeyFileStore::LoadOrCreateKey() {
  {
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      Bytes key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (key.size() != kKeySize) return Fail(fmt::format("key file {} is damaged", path_.string()));
      return key;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  Bytes key = base::RandomBytes(kKeySize);
  // O_EXCL: two starts racing must not each write a different key.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return LoadOrCreateKey();
    return Fail(fmt::format("open {}: {}", path_.string(), std::strerror(errno)));
  }
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    std::filesystem::remove(path_, ec);
    return Fail(fmt::format("write {}: {}", path_.string(), std::strerror(errno)));
  }
  return key;
}

std::string Sha256Hex(std::string_view text) {
  auto h = Botan::HashFunction::create_or_throw("SHA-256");
  h->update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return Botan::hex_encode(h->final(), false);
}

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
