// The import service's seam over the knowledge base's file ingestion: requests and
// replies are copied field by field, and the clean-up model passes straight through.
#pragma once

#include <memory>

#include "main/internal/file_processor.h"

namespace pelto::services {
class FileProcessorService;
}

namespace pelto::main {

std::shared_ptr<Ingestion> NewIngestion(std::shared_ptr<services::FileProcessorService> processor);

}  // namespace pelto::main
