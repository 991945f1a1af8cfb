// Knowledge bases: named collections of stored files whose chunks answer semantic
// queries. The service creates, reads, lists, updates and deletes knowledge bases, adds
// a file from disk to one (loading, storing, chunking and embedding it on the way),
// links and unlinks stored files, and searches the chunks of a knowledge base's files.
// RAGWorkflow turns such a search into a context text for a language model.
//
// Adding a file runs its steps without a transaction: a failed step leaves what the
// steps before it wrote. Deleting a knowledge base deletes only its links.
//
// Thread safety: the service keeps no changing state; calls run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "database/generated/records.h"
#include "types/document.h"

namespace pelto::base {
class FileSystem;
}
namespace pelto::database {
class Service;
}
namespace pelto::binder {
class Binder;
}

namespace pelto::services {

class RAGProcessor;
class VectorSearchService;
class FileLoader;

struct KnowledgeBaseConfig {
  std::shared_ptr<RAGProcessor> rag{};
  std::shared_ptr<VectorSearchService> vector_search{};
  std::shared_ptr<FileLoader> loader{};
  std::string asset_dir{};
  const base::FileSystem* fs = nullptr;  // null: the real one
  const base::TimeSource* clock = nullptr;  // null: the system's
};

// Runs a query on one knowledge base (top K 10).
using Retriever = std::function<base::Result<std::vector<types::Document>>(const base::Ctx&, const std::string&)>;

class KnowledgeBaseService {
 public:
  // `querier` gives the query set at every operation.
  KnowledgeBaseService(std::shared_ptr<database::Service> querier, KnowledgeBaseConfig config);

  // The new id. Errors: "failed to create knowledge base: %w".
  base::Result<std::string> CreateKnowledgeBase(const base::Ctx& ctx, const std::string& name, const std::string& description);
  base::Result<database::generated::KnowledgeBasis> GetKnowledgeBase(const base::Ctx& ctx, const std::string& id);
  // Newest first.
  base::Result<std::vector<database::generated::KnowledgeBasis>> ListKnowledgeBases(const base::Ctx& ctx);
  // Resets the avatar to null and the settings to "{}".
  base::Status UpdateKnowledgeBase(const base::Ctx& ctx, const std::string& id, const std::string& name,
                                   const std::string& description);
  // Errors: "failed to delete knowledge base: %w". An unknown id succeeds.
  base::Status DeleteKnowledgeBase(const base::Ctx& ctx, const std::string& id);
  // `metadata` is accepted and ignored. Errors: "failed to get file info: %w", "failed to
  // create file record: %w", "failed to create document: %w", "failed to process file for
  // RAG: %w", "failed to link file to KB: %w".
  base::Status AddFileToKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id, const std::string& path,
                                      const types::Metadata& metadata);
  // Errors: "failed to link file to KB: %w" (a link that exists, a missing knowledge base
  // or file).
  base::Status LinkFileToKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id, const std::string& file_id);
  // Errors: "failed to unlink file: %w". A missing link succeeds.
  base::Status RemoveFileFromKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id, const std::string& file_id);
  // At most `top_k` chunks (5 when below 1) of the knowledge base's files, as documents
  // whose metadata holds "file_id", "file_name", "type", "index" and "similarity". A
  // knowledge base without files gives none without embedding the query. Errors:
  // "failed to get KB files: %w", "semantic search failed: %w".
  base::Result<std::vector<types::Document>> QueryKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id,
                                                                const std::string& query, int top_k);
  Retriever GetRetriever(const base::Ctx& ctx, const std::string& kb_id);

 private:
  base::Status Link(const base::Ctx& ctx, const std::string& kb_id, const std::string& file_id);

  std::shared_ptr<database::Service> querier_;
  KnowledgeBaseConfig config_;
  const base::FileSystem* fs_;
};

// Creates the asset folder (with its parents, mode 0755) and the service. Errors:
// "failed to create asset directory: %w".
base::Result<std::shared_ptr<KnowledgeBaseService>> NewKnowledgeBaseService(std::shared_ptr<database::Service> querier,
                                                                           KnowledgeBaseConfig config);

struct RAGRequest {
  std::string query{};
  std::string knowledge_base_id{};
  std::string user_id{};
  int top_k = 0;
  bool include_sources = false;
};

struct RAGResponse {
  std::string context{};
  std::vector<types::Document> sources{};
  int retrieved_chunks = 0;
};

class RAGWorkflow {
 public:
  explicit RAGWorkflow(std::shared_ptr<KnowledgeBaseService> kb) : kb_(std::move(kb)) {}
  // Errors: "retrieval failed: %w".
  base::Result<std::pair<std::string, std::vector<types::Document>>> BuildContext(const base::Ctx& ctx,
                                                                                  const RAGRequest& request);
  static std::string FormatContextForLLM(const std::vector<types::Document>& docs);
  // Errors: "failed to build context: %w".
  base::Result<RAGResponse> ExecuteRAG(const base::Ctx& ctx, const RAGRequest& request);

 private:
  std::shared_ptr<KnowledgeBaseService> kb_;
};

// Registers the page's methods under "pelto/services.KnowledgeBaseService".
void BindKnowledgeBase(binder::Binder& b, KnowledgeBaseService* service);

}  // namespace pelto::services
