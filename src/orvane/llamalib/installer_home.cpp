// The service's view of the runtime installer of the user's home folder.
#include "orvane/llamalib/installer/installer.h"
#include "orvane/llamalib/internal/installer_home.h"

namespace pelto::orvane::llamalib {
namespace {

// Adapts the runtime installer, held by value, to the Installer interface that the service works
// with. Calls go straight through, and statuses and errors come back unaltered, so retries and
// wording belong to the layers on either side. The held installer is const, so even the overrides
// that are not const, such as the downloads, can only use its const methods.
class HomeInstaller final : public Installer {
 public:
  explicit HomeInstaller(installer::LlamaCppInstaller installer) : installer_(std::move(installer)) {}

  std::string GetLibraryPath() const override { return installer_.GetLibraryPath(); }
  std::string GetModelsDirectory() const override { return installer_.GetModelsDirectory(); }
  bool IsLlamaCppInstalled() const override { return installer_.IsLlamaCppInstalled(); }
  base::Status InstallLlamaCpp(const base::Ctx& ctx) override { return installer_.InstallLlamaCpp(ctx); }
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx& ctx) override {
    return installer_.AutoDownloadRecommendedEmbeddingModel(ctx);
  }
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx& ctx) override {
    return installer_.AutoDownloadRecommendedTextModel(ctx);
  }
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx& ctx) override {
    return installer_.AutoDownloadRecommendedChatModel(ctx);
  }
  // Copies name and filename of each entry into the service's own EmbeddingModel, keeping the
  // order: two entries found give two back, none gives an empty vector.
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override {
    std::vector<EmbeddingModel> models;
    for (const auto& m : installer_.GetDownloadedEmbeddingModels()) {
      models.push_back({.name = m.name, .filename = m.filename});
    }
    return models;
  }
  // Shares ownership, so the specs stay valid for a caller that outlives this object.
  std::shared_ptr<const hardware::HardwareSpecs> GetHardwareSpecs() const override { return installer_.hardware_specs; }
  base::Result<std::vector<std::string>> GetAvailableVLModels() const override {
    return installer_.GetAvailableVLModels();
  }
  base::Status AutoDownloadRecommendedVLModel(const base::Ctx& ctx) override {
    return installer_.AutoDownloadRecommendedVLModel(ctx);
  }

 private:
  // Never changed after construction, so the service's tasks share it without a lock.
  const installer::LlamaCppInstaller installer_;
};

}  // namespace

// The only way to get a HomeInstaller from outside, as its type is local to this file. A null
// `settings` is passed on unchecked.
std::unique_ptr<Installer> NewHomeInstaller(std::shared_ptr<const builtin::Settings> settings) {
  return std::make_unique<HomeInstaller>(installer::NewLlamaCppInstaller({.settings = std::move(settings)}));
}

}  // namespace pelto::orvane::llamalib
