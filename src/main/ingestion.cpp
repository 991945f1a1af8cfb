/*
 * Adapts the file processor from the services layer to the Ingestion interface, so code in main
 * depends only on that interface. Calls are forwarded, and only the request and result structs are
 * converted.
 */
#include "main/internal/ingestion.h"

#include "services/file_processor.h"

namespace pelto::main {
namespace {

class FileIngestion final : public Ingestion {
 public:
  explicit FileIngestion(std::shared_ptr<services::FileProcessorService> p) : p_(std::move(p)) {}

  // Fields are copied one by one, so a new field has to be added to both lists here or it is lost
  // on the way.
  base::Result<ProcessFileResponse> ProcessFile(const base::Ctx& ctx, const ProcessFileRequest& r) override {
    auto res = p_->ProcessFile(ctx, {.file_path = r.file_path,
                                     .filename = r.filename,
                                     .source = r.source,
                                     .enable_rag = r.enable_rag,
                                     .is_shared = r.is_shared});
    // The error passes unchanged; ProcessFileFromPath adds its own prefix.
    if (!res) return base::Fail(res.error());
    return ProcessFileResponse{.FileID = res->FileID,
                               .DocumentID = res->DocumentID,
                               .ChunkIDs = res->ChunkIDs,
                               .GlobalFileID = res->GlobalFileID,
                               .Processing = res->Processing};
  }
  base::Status DeleteFile(const base::Ctx& ctx, const std::string& file_id) override { return p_->DeleteFile(ctx, file_id); }
  void SetLanguageModel(std::shared_ptr<orvane::LanguageModel> model) override { p_->SetLanguageModel(std::move(model)); }

 private:
  std::shared_ptr<services::FileProcessorService> p_;
};

}  // namespace

// The processor must not be null, since the adapter calls it without a check.
std::shared_ptr<Ingestion> NewIngestion(std::shared_ptr<services::FileProcessorService> processor) {
  return std::make_shared<FileIngestion>(std::move(processor));
}

}  // namespace pelto::main
