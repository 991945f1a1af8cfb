// Model downloads and the checks of downloaded model files.
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "logger/logger.h"
#include "orvane/llamalib/download/download.h"
#include "orvane/llamalib/installer/installer.h"
#include "tarvik/tarvik.h"

namespace pelto::orvane::llamalib::installer {
namespace {

namespace fs = std::filesystem;

// Sizes logged as MB are divided by this, so 1048576 bytes print as 1.0 and a 30-byte partial file
// as 0.0.
constexpr double kMiB = 1024.0 * 1024.0;

// True only for a file system error with ENOENT. A denied or otherwise failed access gives false,
// so callers do not mistake an entry they could not examine for an absent one.
bool IsMissing(const base::Error& e) {
  const auto* fs_error = e.As<base::FsError>();
  return fs_error != nullptr && fs_error->code == ENOENT;
}

// An entry of that name, whatever its kind (a dangling link too).
bool Exists(const base::FileSystem& files, const std::string& path) { return files.Lstat(path).has_value(); }

// The name must be relative: the path operator drops the folder when its right side is absolute.
std::string Join(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// Gives 0 when the size cannot be read. That suits its one use, the closing log line of a download
// that has already succeeded.
double FileMiB(const base::FileSystem& files, const std::string& path) {
  auto info = files.Stat(path);
  return info ? static_cast<double>(info->size) / kMiB : 0;
}

// Called by both download methods before they touch anything else, so a folder that cannot be made
// fails the call before a request goes out.
base::Status CreateModelsDir(const base::FileSystem& files, const std::string& dir) {
  // A folder the user made keeps its mode; one made here is the user's alone.
  if (auto made = files.MkdirAll(dir, 0700); !made) {
    return base::Fail(base::Errorf("failed to create models directory: {}", made.error()));
  }
  return base::Ok();
}

// A folder and all it holds; links are removed, never followed.
void RemoveTree(const base::FileSystem& files, const std::string& path) {
  // Lstat describes a link itself, so a link to a folder is not taken for a folder and only the
  // link goes.
  if (auto info = files.Lstat(path); info && info->is_dir) {
    if (auto entries = files.ReadDir(path)) {
      // Children go first because a folder can only be removed once it is empty. Failures are
      // ignored here; a leftover shows up when the caller next uses the path.
      for (const auto& e : *entries) RemoveTree(files, Join(path, e.name));
    }
  }
  (void)files.Remove(path);
}

// A file whose first bytes are read exactly, or the read's error ("EOF" when short).
class HeaderReader {
 public:
  // Opening happens here and the outcome is stored. Callers must test ok() before Read, which
  // dereferences the opened file, and may ask for open_error() only when ok() is false.
  HeaderReader(const base::FileSystem& files, const std::string& path) : opened_(files.Open(path, {})) {}
  bool ok() const { return opened_.has_value(); }
  const base::Error& open_error() const { return opened_.error(); }
  // Fills the whole buffer or fails, continuing from where the last call stopped, so header fields
  // have to be read in file order. In a 20-byte file the reads of 4, 4 and 8 bytes succeed, and
  // the next read of 8 gets 4 bytes and then "unexpected EOF".
  base::Status Read(void* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      // One read may return fewer bytes than asked for, so the loop goes on from the bytes already
      // received.
      PELTO_ASSIGN_OR_RETURN(size_t r, (*opened_)->Read(static_cast<char*>(out) + got, n - got));
      // Zero bytes mean the end of the file. Ending exactly on a field boundary gives "EOF",
      // ending inside a field "unexpected EOF".
      if (r == 0) return base::Fail(got == 0 ? "EOF" : "unexpected EOF");
      got += r;
    }
    return base::Ok();
  }

 private:
  base::Result<std::unique_ptr<base::OpenFile>> opened_;
};

// Puts the number together byte by byte, so the result does not depend on the byte order of the
// host. The bytes 01 02 00 00 give 1 + 2 * 256 = 513. T should be an unsigned type.
template <typename T>
T LittleEndian(const unsigned char* p) {
  T v = 0;
  // The cast to T comes before the shift: as a plain int, a byte could not be shifted by the 56
  // bits the last byte of a 64-bit value needs.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// A file that is already gone counts as success, so callers may clean up without checking first.
// Other failures to remove are returned.
base::Status CleanupTempFile(const std::string& path, const base::FileSystem& files) {
  if (auto removed = files.Remove(path); !removed && !IsMissing(removed.error())) return removed;
  return base::Ok();
}

// Hashes the file in pieces of 1 MiB, so memory use does not grow with the size of the model. The
// expected digest is compared as hex text in either letter case, with nothing trimmed from it.
base::Status VerifyModelChecksum(const std::string& path, std::string_view expected, const base::FileSystem& files) {
  auto file = files.Open(path, {});
  if (!file) return base::Fail(base::Errorf("failed to open file for checksum: {}", file.error()));
  auto hash = tarvik::NewSHA256();
  std::vector<char> buf(1 << 20);
  while (true) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) return base::Fail(base::Errorf("failed to compute checksum: {}", n.error()));
    if (*n == 0) break;
    // Only the n bytes just read are hashed; the rest of the buffer may still hold data from the
    // read before.
    hash->Write(std::string_view(buf.data(), *n));
  }
  std::string got;
  // Two digits per byte keep leading zeros: 0x0a must become "0a", or the text would be too short
  // to match.
  for (unsigned char c : hash->Sum()) got += fmt::format("{:02x}", c);
  if (!base::EqualFoldAscii(got, expected)) {
    return base::Fail(fmt::format("checksum mismatch: got {}, expected {}", got, expected));
  }
  return base::Ok();
}

// Looks at the first four bytes only, so a file that holds just "GGUF" passes.
// ValidateEmbeddingGGUFFile reads on through the counts.
base::Status ValidateGGUFFile(const std::string& path, const base::FileSystem& files) {
  HeaderReader in(files, path);
  if (!in.ok()) return base::Fail(base::Errorf("failed to open file: {}", in.open_error()));
  std::array<char, 4> magic{};
  if (auto r = in.Read(magic.data(), magic.size()); !r) {
    return base::Fail(base::Errorf("failed to read file header: {}", r.error()));
  }
  // The array has no terminating zero, so the length has to be given.
  std::string_view got(magic.data(), magic.size());
  if (got != "GGUF") {
    // The bytes can be anything, so they are quoted, which turns unprintable ones into escapes
    // before they reach a log or an error text.
    return base::Fail(fmt::format("invalid GGUF magic number: got {}, expected {}", base::QuoteText(got), base::QuoteText("GGUF")));
  }
  return base::Ok();
}

// Reads a 24-byte header: 4 bytes of magic, 4 of version, 8 of tensor count and 8 of metadata
// count. The limits are inclusive, so version 10 passes and 11 does not. They are plausibility
// bounds; nothing after the header is read.
base::Status ValidateEmbeddingGGUFFile(const std::string& path, const base::FileSystem& files) {
  constexpr uint32_t kMaxVersion = 10;
  constexpr uint64_t kMaxTensors = 100000;
  constexpr uint64_t kMaxMetadata = 10000;
  HeaderReader in(files, path);
  if (!in.ok()) return base::Fail(base::Errorf("failed to open file: {}", in.open_error()));
  unsigned char magic[4], version[4], tensors[8], metadata[8];
  if (auto r = in.Read(magic, 4); !r) return base::Fail(base::Errorf("failed to read magic bytes: {}", r.error()));
  std::string_view got(reinterpret_cast<const char*>(magic), 4);
  if (got != "GGUF") {
    return base::Fail(fmt::format("invalid GGUF file: wrong magic bytes (expected {}, got {})", base::QuoteText("GGUF"), base::QuoteText(got)));
  }
  if (auto r = in.Read(version, 4); !r) return base::Fail(base::Errorf("failed to read version: {}", r.error()));
  // A version 3 stored in the opposite byte order would read as 50331648 here and be refused by
  // the range test.
  auto v = LittleEndian<uint32_t>(version);
  if (v == 0 || v > kMaxVersion) {
    return base::Fail(fmt::format("invalid GGUF file: unreasonable version {} (expected 1-{})", v, kMaxVersion));
  }
  if (auto r = in.Read(tensors, 8); !r) return base::Fail(base::Errorf("failed to read tensor count: {}", r.error()));
  // Both counts are read before either is judged, so a file cut off inside this field reports the
  // short read even if its tensor count is zero.
  if (auto r = in.Read(metadata, 8); !r) return base::Fail(base::Errorf("failed to read metadata count: {}", r.error()));
  auto t = LittleEndian<uint64_t>(tensors);
  auto m = LittleEndian<uint64_t>(metadata);
  // Zero tensors are refused, while a metadata count of zero is accepted.
  if (t == 0) return base::Fail("invalid GGUF file: no tensors found");
  if (t > kMaxTensors) {
    return base::Fail(fmt::format("invalid GGUF file: unreasonable tensor count {} (max {})", t, kMaxTensors));
  }
  if (m > kMaxMetadata) {
    return base::Fail(fmt::format("invalid GGUF file: unreasonable metadata count {} (max {})", m, kMaxMetadata));
  }
  logger::Printf("GGUF file validation passed: version={}, tensors={}, metadata_entries={}", v, t, m);
  return base::Ok();
}

// The check for chat models. The digest, when the entry has one, is compared first, so a damaged
// file reports a mismatch even if its magic is right; an entry without a digest gets the magic
// test alone.
base::Status ValidateDownloadedFile(const std::string& path, const QwenModelSpec& spec, const base::FileSystem& files) {
  if (!spec.sha256.empty()) {
    logger::Printf("🔒 Verifying model integrity...");
    if (auto ok = VerifyModelChecksum(path, spec.sha256, files); !ok) {
      return base::Fail(base::Errorf("model integrity check failed: {}", ok.error()));
    }
    logger::Printf("✅ Model integrity verified");
  }
  if (auto ok = ValidateGGUFFile(path, files); !ok) return base::Fail(base::Errorf("invalid GGUF file: {}", ok.error()));
  return base::Ok();
}

// Returns nothing because a projector is an extra to the model: failures are logged, and the
// caller still reports success for the model that is already in place.
void LlamaCppInstaller::DownloadProjector(const base::Ctx& ctx, const QwenModelSpec& spec) const {
  // The local name comes from the address. AutoDownloadRecommendedVLModel derives it the same way
  // when it looks for a missing projector, so the two must stay in step.
  auto name = LastPathSegment(spec.projector_url);
  auto path = Join(models_dir, name);
  if (Exists(*fs_, path)) {
    logger::Printf("✅ Projector already exists: {}", name);
    return;
  }
  logger::Printf("📥 Downloading projector file: {}", name);
  logger::Printf("   URL: {}", spec.projector_url);
  auto tmp = path + ".tmp";
  if (auto ok = download::GetModelWithProgress(ctx, spec.projector_url, tmp, download::DefaultProgressTracker, stall_limit_,
                                               fs_);
      !ok) {
    // What arrived is kept for the next start to resume (see DownloadChatModel).
    logger::Printf("⚠️  Failed to download projector: {}", ok.error().message());
    return;
  }
  // The final name appears only after a complete transfer, so an interrupted one cannot be
  // mistaken for a projector by the check above.
  if (auto moved = fs_->Rename(tmp, path); !moved) {
    (void)CleanupTempFile(tmp, *fs_);
    logger::Printf("⚠️  Failed to move downloaded projector: {}", moved.error().message());
    return;
  }
  logger::Printf("✅ Projector downloaded successfully: {}", name);
}

// Uses a valid file already in place, or else downloads to a temporary name, validates there,
// renames and finally fetches the projector. The final name is therefore given only to a file that
// passed the check.
base::Status LlamaCppInstaller::DownloadChatModel(const base::Ctx& ctx, QwenModelSpec spec) const {
  PELTO_TRY(CreateModelsDir(*fs_, models_dir));
  // The stored name comes from the catalog entry, not from the address.
  // AutoDownloadRecommendedTextModel builds the same name to find the file again.
  const auto file = spec.name + ".gguf";
  const auto path = Join(models_dir, file);
  const auto tmp = path + ".tmp";
  if (Exists(*fs_, path)) {
    logger::Printf("✅ Model already exists: {}", file);
    // A file that is no model (an interrupted copy, an error page) is never taken as one.
    auto valid = ValidateDownloadedFile(path, spec, *fs_);
    if (valid) return base::Ok();
    logger::Printf("⚠️  Existing model invalid ({}), re-downloading...", valid.error().message());
    // A failed removal does not stop the download; the rename at the end then decides whether the
    // new file can take the place.
    if (auto removed = fs_->Remove(path); !removed && !IsMissing(removed.error())) {
      logger::Printf("⚠️  Failed to remove invalid model: {}", removed.error().message());
    }
  }
  logger::Printf("📥 Downloading chat model: {}", spec.name);
  logger::Printf("   URL: {}", spec.url);
  logger::Printf("   This may take several minutes depending on network speed...");
  // Lstat does not follow links, so only a real folder in the way is cleared with its contents. A
  // partial file is left alone, since the download continues from it.
  if (auto st = fs_->Lstat(tmp); st && st->is_dir) {
    logger::Printf("⚠️  Temp path is a directory, removing: {}", tmp);
    RemoveTree(*fs_, tmp);
  } else if (st) {
    auto size = fs_->Stat(tmp);
    // Decides about the log line only; the download call is made in the same way for an empty or
    // absent temporary file.
    if (size && size->size > 0) {
      logger::Printf("🔄 Resuming download from {:.1f} MB", static_cast<double>(size->size) / kMiB);
    }
  }
  if (auto ok = download::GetModelWithProgress(ctx, spec.url, tmp, download::DefaultProgressTracker, stall_limit_, fs_);
      !ok) {
    // A transfer that ended early (a quit, a dropped or stalled connection) leaves only
    // bytes the server sent, so the next attempt resumes from them. A digest that does not
    // match removes the file in the client, and a server that ignores the range rewrites
    // it from the start.
    return base::Fail(base::Errorf("failed to download model: {}", ok.error()));
  }
  // Checked before the rename. A complete but invalid file has to go, otherwise the next attempt
  // would try to resume from its bytes.
  if (auto ok = ValidateDownloadedFile(tmp, spec, *fs_); !ok) {
    (void)CleanupTempFile(tmp, *fs_);
    // Passed on without another prefix, since the validation error already says which check
    // failed.
    return base::Fail(ok.error());
  }
  if (auto moved = fs_->Rename(tmp, path); !moved) {
    (void)CleanupTempFile(tmp, *fs_);
    return base::Fail(base::Errorf("failed to move downloaded file: {}", moved.error()));
  }
  logger::Printf("✅ Model downloaded successfully: {} ({:.1f} MB)", file, FileMiB(*fs_, path));
  // Comes last, once the model has its final name, so trouble with the projector cannot cost the
  // model.
  if (!spec.projector_url.empty()) DownloadProjector(ctx, spec);
  return base::Ok();
}

// Follows the same course as DownloadChatModel, but uses the stricter header check and the file
// name given by the catalog entry, and has no projector step.
base::Status LlamaCppInstaller::DownloadEmbeddingModel(const base::Ctx& ctx, const EmbeddingModel& model) const {
  PELTO_TRY(CreateModelsDir(*fs_, models_dir));
  const auto path = Join(models_dir, model.filename);
  if (Exists(*fs_, path)) {
    // The full header check is used, so a file with the right magic but no tensors is replaced and
    // not kept.
    auto valid = ValidateEmbeddingGGUFFile(path, *fs_);
    if (valid) {
      logger::Printf("✅ Embedding model already exists: {}", model.name);
      return base::Ok();
    }
    // A file that fails the check is never reported as the model.
    logger::Printf("⚠️  Existing embedding model invalid ({}), re-downloading...", valid.error().message());
    (void)CleanupTempFile(path, *fs_);
  }
  logger::Printf("📥 Downloading embedding model: {}", model.name);
  logger::Printf("   URL: {}", model.url);
  logger::Printf("   Size: {:.2f} MB", static_cast<double>(model.size) / kMiB);
  const auto tmp = path + ".tmp";
  if (auto ok = download::GetModelWithProgress(ctx, model.url, tmp, download::DefaultProgressTracker, stall_limit_, fs_);
      !ok) {
    // Kept for the next attempt to resume (see DownloadChatModel).
    return base::Fail(base::Errorf("failed to download model: {}", ok.error()));
  }
  if (auto moved = fs_->Rename(tmp, path); !moved) {
    (void)CleanupTempFile(tmp, *fs_);
    return base::Fail(base::Errorf("failed to move downloaded file: {}", moved.error()));
  }
  // Here the check follows the rename, so on failure it is the final path that must be removed,
  // not the temporary one.
  if (auto ok = ValidateEmbeddingGGUFFile(path, *fs_); !ok) {
    (void)CleanupTempFile(path, *fs_);
    return base::Fail(base::Errorf("downloaded file failed GGUF validation: {}", ok.error()));
  }
  logger::Printf("✅ Embedding model downloaded successfully: {}", model.name);
  return base::Ok();
}

// Walks the catalog, not the folder: a file that no entry names is not reported, and neither is a
// named file that fails the header check.
std::vector<EmbeddingModel> LlamaCppInstaller::GetDownloadedEmbeddingModels() const {
  std::vector<EmbeddingModel> out;
  for (const auto& [name, model] : EmbeddingModelCatalog(*settings_)) {
    auto path = Join(models_dir, model.filename);
    if (Exists(*fs_, path) && ValidateEmbeddingGGUFFile(path, *fs_)) out.push_back(model);
  }
  return out;
}

// Insists on the one model chosen for this amount of RAM. Unlike the chat and vision variants, it
// downloads even when another model of the kind is present.
base::Status LlamaCppInstaller::AutoDownloadRecommendedTextModel(const base::Ctx& ctx) const {
  const int64_t ram = hardware_specs->available_ram;
  auto spec = SelectOptimalFunctionCallingModel(ram, *settings_);
  // The name a download stores it under, from the entry: the address may name the file in
  // another letter case, and is empty altogether while no model hub is set.
  const auto preferred = spec.name + ".gguf";
  // A file listed but gone (or unreadable) by the time it is read is no model.
  for (const auto& entry : fs_->ReadDir(models_dir).value_or(std::vector<base::DirEntry>{})) {
    // A folder that does not exist yet lists as empty and leads on to the download. Letter case is
    // ignored, so a copy saved with other capitals is still found.
    if (base::EqualFoldAscii(entry.name, preferred) && ValidateGGUFFile(Join(models_dir, entry.name), *fs_)) {
      logger::Printf("✅ Preferred function calling model already available: {}", spec.name);
      return base::Ok();
    }
  }
  auto others = GetAvailableFunctionCallingModels();
  // Used for the log only, so a failed listing simply counts as zero and does not stop the
  // download.
  size_t count = others ? others->size() : 0;
  if (count > 0) {
    logger::Printf("📦 Found {} other function calling model(s), but downloading preferred: {}", count, spec.name);
  } else {
    logger::Printf("📦 No function calling models found, downloading: {}", spec.name);
  }
  // Only picks the wording; the model was chosen above. Keep the limit and the names in step with
  // SelectOptimalFunctionCallingModel, or the log will name a model that is not being fetched.
  // With 6 GB the first line is logged, with 25 GB the second.
  if (ram < 24) {
    logger::Printf("💡 Low/Medium RAM detected ({}GB < 24GB), using FunctionGemma 270M", ram);
  } else {
    logger::Printf("💪 High RAM detected ({}GB >= 24GB), using Nemotron-3-Nano-30B", ram);
  }
  if (auto ok = DownloadChatModel(ctx, spec); !ok) return base::Fail(base::Errorf("failed to download model: {}", ok.error()));
  logger::Printf("🎉 Function calling model download completed successfully!");
  logger::Printf("   Model: {} ({})", spec.name, spec.description);
  return base::Ok();
}

// Accepts whatever vision model is present and then only completes it with its projector. With
// none present it downloads the one suited to this machine, projector included.
base::Status LlamaCppInstaller::AutoDownloadRecommendedVLModel(const base::Ctx& ctx) const {
  auto present = GetAvailableVLModels();
  if (!present) return base::Fail(base::Errorf("failed to check existing models: {}", present.error()));
  const int64_t ram = hardware_specs->available_ram;
  if (!present->empty()) {
    logger::Printf("✅ VL models already available ({} found), skipping auto-download", present->size());
    // The projector that belongs to the model the vision slot loads (the first by name),
    // not that of the model this machine would be given: a projector of another size
    // does not fit the model.
    auto spec = VLModelSpecForFile(fs::path(present->front()).filename().string(), *settings_);
    // A file the catalog does not know has no spec, and an entry may have no projector; both leave
    // nothing to fetch.
    if (spec && !spec->projector_url.empty()) {
      auto name = LastPathSegment(spec->projector_url);
      auto st = fs_->Lstat(Join(models_dir, name));
      // Only an entry known to be absent starts the download.
      if (!st && IsMissing(st.error())) {
        logger::Printf("📥 VL model exists but projector missing, downloading projector...");
        logger::Printf("   Projector: {}", name);
        logger::Printf("   URL: {}", spec->projector_url);
        DownloadProjector(ctx, *spec);
      } else {
        logger::Printf("✅ Projector file already exists: {}", name);
      }
    }
    return base::Ok();
  }
  logger::Printf("📦 No VL models found, starting auto-download...");
  if (auto ok = DownloadChatModel(ctx, SelectOptimalQwenModel(ram, *settings_)); !ok) {
    return base::Fail(base::Errorf("failed to download model: {}", ok.error()));
  }
  logger::Printf("🎉 VL model download completed successfully!");
  return base::Ok();
}

// One chat model of whatever name is enough to skip the download. A failed listing is an error
// here, since it cannot be told whether a model is present.
base::Status LlamaCppInstaller::AutoDownloadRecommendedChatModel(const base::Ctx& ctx) const {
  auto present = GetAvailableChatModels();
  if (!present) return base::Fail(base::Errorf("failed to check existing models: {}", present.error()));
  if (!present->empty()) {
    logger::Printf("✅ Chat models already available ({} found), skipping auto-download", present->size());
    return base::Ok();
  }
  logger::Printf("📦 No chat models found, starting auto-download...");
  if (auto ok = DownloadChatModel(ctx, SelectOptimalQwenModel(hardware_specs->available_ram, *settings_)); !ok) {
    return base::Fail(base::Errorf("failed to download model: {}", ok.error()));
  }
  logger::Printf("🎉 Chat model download completed successfully!");
  return base::Ok();
}

base::Status LlamaCppInstaller::AutoDownloadRecommendedEmbeddingModel(const base::Ctx& ctx) const {
  // Only catalog models that pass the header check count, so a broken file in place does not
  // prevent the download.
  if (auto present = GetDownloadedEmbeddingModels(); !present.empty()) {
    logger::Printf("✅ Embedding models already available ({} found), skipping auto-download", present.size());
    return base::Ok();
  }
  logger::Printf("📦 No embedding models found, starting auto-download...");
  auto catalog = EmbeddingModelCatalog(*settings_);
  auto it = catalog.find(std::string(kRecommendedEmbeddingModel));
  // Tested before the entry is used, so a constant that no longer matches the catalog gives an
  // error instead of reading past its end.
  if (it == catalog.end()) {
    return base::Fail(fmt::format("recommended embedding model not found in catalog: {}", kRecommendedEmbeddingModel));
  }
  // Refers into the local catalog, which lives until this method returns.
  const auto& m = it->second;
  logger::Printf("📦 Selected recommended embedding model: {} ({}, {} dims, {:.1f} MB)", m.name, m.quantization,
                 m.dimensions, static_cast<double>(m.size) / kMiB);
  if (auto ok = DownloadEmbeddingModel(ctx, m); !ok) {
    return base::Fail(base::Errorf("failed to download embedding model: {}", ok.error()));
  }
  logger::Printf("🎉 Embedding model download completed successfully!");
  return base::Ok();
}

// Runs text, vision and embedding in that order and stops at the first failure. Models fetched
// before it stay on disk, so a repeated call finds them and goes on with what is lacking. A
// projector failure does not count as one.
base::Status LlamaCppInstaller::AutoDownloadAllRecommendedModels(const base::Ctx& ctx) const {
  logger::Printf("🚀 Starting automatic download of all recommended models...");
  if (auto ok = AutoDownloadRecommendedTextModel(ctx); !ok) {
    return base::Fail(base::Errorf("failed to download text model: {}", ok.error()));
  }
  if (auto ok = AutoDownloadRecommendedVLModel(ctx); !ok) {
    return base::Fail(base::Errorf("failed to download VL model: {}", ok.error()));
  }
  if (auto ok = AutoDownloadRecommendedEmbeddingModel(ctx); !ok) {
    return base::Fail(base::Errorf("failed to download embedding model: {}", ok.error()));
  }
  logger::Printf("🎉 All recommended models downloaded successfully!");
  logger::Printf("📊 Model download summary:");
  logger::Printf("   ✅ Text model: Ready for chat, summaries, and titles");
  logger::Printf("   ✅ VL model: Ready for vision-language tasks");
  logger::Printf("   ✅ Embedding model: Ready for text embedding and similarity");
  return base::Ok();
}

}  // namespace pelto::orvane::llamalib::installer
