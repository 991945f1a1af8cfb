/*
 * Keeps knowledge bases in SQL rows and answers queries over the chunks of their linked files.
 * Adding a file goes from the loader to a file row, a document row, the chunking and embedding
 * step and last the link row, each step using ids made by the one before. A query goes the other
 * way: the link rows give the file ids, and the vector search is limited to those. RAGWorkflow
 * sits on top, running a query through a Retriever, shortening the result and rendering it as
 * text.
 */
#include "services/knowledge_base.h"

#include <chrono>

#include "base/encoding.h"
#include "base/fs.h"
#include "binder/binder.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "database/sqlite.h"
#include "logger/logger.h"
#include "services/file_loader.h"
#include "services/rag_processor.h"
#include "services/vector_search.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

constexpr int kDefaultTopK = 5;
// Also the ceiling for RAGWorkflow, which can only shorten what the retriever gives: a request for
// 20 still yields at most 10.
constexpr int kRetrieverTopK = 10;

constexpr std::string_view kDeleteKnowledgeBase = "DELETE FROM knowledge_bases WHERE id = ?";
// Here and in kUnlinkFile the knowledge base id is bound first and the file id second. Both are
// strings, so a swapped argument array would still compile.
constexpr std::string_view kLinkFile = "INSERT INTO knowledge_base_files (knowledge_base_id, file_id)\nVALUES (?, ?)\n";
constexpr std::string_view kUnlinkFile = "DELETE FROM knowledge_base_files\nWHERE knowledge_base_id = ? AND file_id = ?\n";

database::NullString TextOrNull(const std::string& s) { return s.empty() ? database::NullString{} : database::Text(s); }

// The base name and the extension (dot included, case kept) of a path with "/" or "\"
// between its parts.
std::pair<std::string, std::string> NameAndExtension(const std::string& path) {
  // Both separators count, whichever comes last: "a\b/c.txt" gives "c.txt". A path that ends in a
  // separator gives an empty name.
  const auto sep = path.find_last_of("/\\");
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  // The last dot decides, and it may be the first character: "report.final.PDF" gives ".PDF",
  // ".env" gives ".env" and "README" gives an empty extension.
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return {std::move(name), std::move(ext)};
}

// A 32-bit value as its shortest decimal ("0.9", not the widening "0.899999976158").
base::Json Float32Json(float f) { return base::Json(std::stod(fmt::format("{}", f))); }

}  // namespace

// fs_ is read from config_, not from the parameter, which has been moved from by then. This relies
// on config_ being declared before fs_ in the class, since members are initialised in declaration
// order.
KnowledgeBaseService::KnowledgeBaseService(std::shared_ptr<database::Service> querier, KnowledgeBaseConfig config)
    : querier_(std::move(querier)), config_(std::move(config)), fs_(config_.fs ? config_.fs : &base::RealFileSystem()) {}

base::Result<std::shared_ptr<KnowledgeBaseService>> NewKnowledgeBaseService(std::shared_ptr<database::Service> querier,
                                                                           KnowledgeBaseConfig config) {
  const base::FileSystem& fs = config.fs ? *config.fs : base::RealFileSystem();
  // Runs before the move of config below, as it still needs the asset folder's path. On failure no
  // service is made and the querier is not touched.
  if (auto st = fs.MkdirAll(config.asset_dir, 0755); !st) {
    return base::Fail(base::Errorf("failed to create asset directory: {}", st.error()));
  }
  auto svc = std::make_shared<KnowledgeBaseService>(std::move(querier), std::move(config));
  logger::Printf("✅ Knowledge Base service initialized (DuckDB + SQLite)");
  return svc;
}

base::Result<std::string> KnowledgeBaseService::CreateKnowledgeBase(const base::Ctx& ctx, const std::string& name,
                                                                    const std::string& description) {
  // The id is made here rather than by the database, so it can be returned without reading the
  // inserted row.
  std::string id = base::NewUuid();
  auto row = querier_->Queries().CreateKnowledgeBase(ctx, {.ID = id,
                                                           .Name = name,
                                                           .Description = TextOrNull(description),
                                                           .IsPublic = 0,
                                                           .Settings = database::Text("{}")});
  if (!row) return base::Fail(base::Errorf("failed to create knowledge base: {}", row.error()));
  logger::Printf("✅ Knowledge base created: {} ({})", name, id);
  return id;
}

base::Result<gen::KnowledgeBasis> KnowledgeBaseService::GetKnowledgeBase(const base::Ctx& ctx, const std::string& id) {
  return querier_->Queries().GetKnowledgeBase(ctx, id);
}

base::Result<std::vector<gen::KnowledgeBasis>> KnowledgeBaseService::ListKnowledgeBases(const base::Ctx& ctx) {
  return querier_->Queries().ListKnowledgeBases(ctx);
}

base::Status KnowledgeBaseService::UpdateKnowledgeBase(const base::Ctx& ctx, const std::string& id, const std::string& name,
                                                       const std::string& description) {
  const base::TimeSource& clock = config_.clock != nullptr ? *config_.clock : base::SystemTime();
  // Cut to whole seconds, then scaled back to milliseconds below, so the stored time is a multiple
  // of 1000: a clock at 1700000000987 ms stores 1700000000000.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch());
  auto row = querier_->Queries().UpdateKnowledgeBase(ctx, {.Name = name,
                                                           .Description = TextOrNull(description),
                                                           .Settings = database::Text("{}"),
                                                           .UpdatedAt = now.count() * 1000,
                                                           .ID = id});
  // Passed on without a prefix, unlike the errors of the other writes. An unknown id arrives here
  // as database::kErrNoRows, which callers can test for.
  if (!row) return base::Fail(row.error());
  return base::Ok();
}

base::Status KnowledgeBaseService::DeleteKnowledgeBase(const base::Ctx& ctx, const std::string& id) {
  const database::Value args[] = {id};
  // Success means that the statement ran, not that a row went away, so the log line below also
  // appears for an id that never existed.
  if (auto st = querier_->Queries().Runner()->Exec(ctx, kDeleteKnowledgeBase, args); !st) {
    return base::Fail(base::Errorf("failed to delete knowledge base: {}", st.error()));
  }
  logger::Printf("🗑️  Knowledge base deleted: {}", id);
  return base::Ok();
}

base::Status KnowledgeBaseService::AddFileToKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id,
                                                          const std::string& path, const types::Metadata&) {
  // The loader returns a plain document, not a Result, so a path that doesn't exist gets past this
  // call. The Stat below is what stops it, and it has to stay ahead of the first insert so that
  // nothing is stored for such a path.
  const types::FileDocument doc = config_.loader->LoadFile(path);
  const auto [name, ext] = NameAndExtension(path);
  auto info = fs_->Stat(path);
  if (!info) return base::Fail(base::Errorf("failed to get file info: {}", info.error()));

  auto& q = querier_->Queries();
  // The file row takes its type from the path, dot included, while the document row below takes
  // the type the loader reports. For an unreadable "bundle.zip" these are ".zip" and an empty
  // string.
  auto file = q.CreateFile(ctx, {.FileType = ext,
                                 .Name = name,
                                 .Size = info->size,
                                 .Url = path,
                                 .Metadata = database::Text("{}")});
  if (!file) return base::Fail(base::Errorf("failed to create file record: {}", file.error()));
  auto document = q.CreateDocument(ctx, {.Title = database::Text(name),
                                         .Content = database::Text(doc.Content),
                                         .FileType = doc.FileType,
                                         .Filename = database::Text(name),
                                         .TotalCharCount = doc.TotalCharCount,
                                         .TotalLineCount = doc.TotalLineCount,
                                         .Metadata = database::Text("{}"),
                                         .SourceType = "file",
                                         .Source = path,
                                         .FileID = database::Text(file->ID)});
  if (!document) return base::Fail(base::Errorf("failed to create document: {}", document.error()));
  // Runs before the link is made, so when chunking or embedding fails the file belongs to no
  // knowledge base and queries don't reach it, though its rows remain.
  auto chunks = config_.rag->ProcessFile(ctx, {.FilePath = path, .FileID = file->ID, .DocumentID = document->ID, .Filename = name});
  if (!chunks) return base::Fail(base::Errorf("failed to process file for RAG: {}", chunks.error()));
  PELTO_TRY(Link(ctx, kb_id, file->ID));
  logger::Printf("✅ File added to KB: {} -> {}", name, kb_id);
  return base::Ok();
}

// The insert shared by AddFileToKnowledgeBase and LinkFileToKnowledgeBase. It makes no check of
// its own and leaves duplicates and unknown ids to be refused by the database; logging is left to
// the callers, whose messages differ.
base::Status KnowledgeBaseService::Link(const base::Ctx& ctx, const std::string& kb_id, const std::string& file_id) {
  const database::Value args[] = {kb_id, file_id};
  if (auto st = querier_->Queries().Runner()->Exec(ctx, kLinkFile, args); !st) {
    return base::Fail(base::Errorf("failed to link file to KB: {}", st.error()));
  }
  return base::Ok();
}

base::Status KnowledgeBaseService::LinkFileToKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id,
                                                           const std::string& file_id) {
  PELTO_TRY(Link(ctx, kb_id, file_id));
  logger::Printf("🔗 File linked to KB: {} -> {}", file_id, kb_id);
  return base::Ok();
}

base::Status KnowledgeBaseService::RemoveFileFromKnowledgeBase(const base::Ctx& ctx, const std::string& kb_id,
                                                               const std::string& file_id) {
  const database::Value args[] = {kb_id, file_id};
  if (auto st = querier_->Queries().Runner()->Exec(ctx, kUnlinkFile, args); !st) {
    return base::Fail(base::Errorf("failed to unlink file: {}", st.error()));
  }
  return base::Ok();
}

base::Result<std::vector<types::Document>> KnowledgeBaseService::QueryKnowledgeBase(const base::Ctx& ctx,
                                                                                    const std::string& kb_id,
                                                                                    const std::string& query, int top_k) {
  auto links = querier_->Queries().ListKnowledgeBaseFiles(ctx, kb_id);
  if (!links) return base::Fail(base::Errorf("failed to get KB files: {}", links.error()));
  // An unknown knowledge base id ends here too, since it has no links and its existence isn't
  // checked. The search below is therefore never given an empty list of file ids.
  if (links->empty()) return std::vector<types::Document>{};
  if (top_k < 1) top_k = kDefaultTopK;
  std::vector<std::string> ids;
  ids.reserve(links->size());
  // Membership is read from the links at every query, so linking or unlinking a file takes effect
  // on the next one without touching its vectors.
  for (const auto& l : *links) ids.push_back(l.FileID);
  auto results = config_.vector_search->SemanticSearch(ctx, query, ids, top_k);
  if (!results) return base::Fail(base::Errorf("semantic search failed: {}", results.error()));
  std::vector<types::Document> docs;
  docs.reserve(results->size());
  // Keeps the order in which the search returned the chunks; BuildContext relies on it when it
  // drops documents from the end.
  for (const auto& r : *results) {
    docs.push_back(types::Document{.ID = r.ID,
                                   .Content = r.Text,
                                   .Metadata = {{"file_id", r.FileID},
                                                {"file_name", r.FileName},
                                                {"type", r.Type},
                                                {"index", r.Index},
                                                {"similarity", Float32Json(r.Similarity)}}});
  }
  return docs;
}

Retriever KnowledgeBaseService::GetRetriever(const base::Ctx&, const std::string& kb_id) {
  // Captures the service by bare pointer, so the retriever must not outlive it. The id is copied,
  // and the context comes with each call; the one given to GetRetriever is not kept.
  return [this, kb_id](const base::Ctx& ctx, const std::string& query) {
    return QueryKnowledgeBase(ctx, kb_id, query, kRetrieverTopK);
  };
}

std::string RAGWorkflow::FormatContextForLLM(const std::vector<types::Document>& docs) {
  std::string out = "Here are relevant documents from the knowledge base:\n\n";
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Numbered from 1 in list order, so the first document is "Document 1".
    out += fmt::format("Document {}:\n", i + 1);
    out += docs[i].Content;
    out += "\n\n";
    // The type is tested before the value is read as a string, so metadata such as {"source_file":
    // 7} just leaves the line out.
    if (auto it = docs[i].Metadata.find("source_file"); it != docs[i].Metadata.end() && it->second.is_string()) {
      out += fmt::format("Source: {}\n", it->second.get<std::string>());
    }
    out += "---\n\n";
  }
  return out;
}

base::Result<std::pair<std::string, std::vector<types::Document>>> RAGWorkflow::BuildContext(const base::Ctx& ctx,
                                                                                             const RAGRequest& request) {
  // The retriever is used up within this statement, while kb_ keeps the service it points to
  // alive.
  auto retrieved = kb_->GetRetriever(ctx, request.knowledge_base_id)(ctx, request.query);
  if (!retrieved) return base::Fail(base::Errorf("retrieval failed: {}", retrieved.error()));
  // The test for values below 1 comes before the cast, since a negative number cast to size_t
  // would turn into a huge limit. From ten retrieved documents, top_k 0 keeps 5, 3 keeps 3 and 20
  // keeps all ten.
  const std::size_t keep = static_cast<std::size_t>(request.top_k < 1 ? kDefaultTopK : request.top_k);
  if (retrieved->size() > keep) retrieved->resize(keep);
  // Must be rendered after the cut, so that text and sources agree, and before the documents are
  // moved out below.
  std::string text = FormatContextForLLM(*retrieved);
  return std::pair<std::string, std::vector<types::Document>>{std::move(text), std::move(*retrieved)};
}

base::Result<RAGResponse> RAGWorkflow::ExecuteRAG(const base::Ctx& ctx, const RAGRequest& request) {
  auto built = BuildContext(ctx, request);
  if (!built) return base::Fail(base::Errorf("failed to build context: {}", built.error()));
  // Counted before the vector is moved into the response; afterwards its size could not be relied
  // on.
  const int n = static_cast<int>(built->second.size());
  return RAGResponse{.context = std::move(built->first), .sources = std::move(built->second), .retrieved_chunks = n};
}

void BindKnowledgeBase(binder::Binder& b, KnowledgeBaseService* service) {
  using S = KnowledgeBaseService;
  // The strings are the names handed to the binder, separate from the C++ names, so renaming a
  // method does not rename it there. GetRetriever is not registered.
  b.Service("pelto/services.KnowledgeBaseService", service)
      .Method("AddFileToKnowledgeBase", &S::AddFileToKnowledgeBase)
      .Method("CreateKnowledgeBase", &S::CreateKnowledgeBase)
      .Method("DeleteKnowledgeBase", &S::DeleteKnowledgeBase)
      .Method("GetKnowledgeBase", &S::GetKnowledgeBase)
      .Method("LinkFileToKnowledgeBase", &S::LinkFileToKnowledgeBase)
      .Method("ListKnowledgeBases", &S::ListKnowledgeBases)
      .Method("QueryKnowledgeBase", &S::QueryKnowledgeBase)
      .Method("RemoveFileFromKnowledgeBase", &S::RemoveFileFromKnowledgeBase)
      .Method("UpdateKnowledgeBase", &S::UpdateKnowledgeBase);
}

}  // namespace pelto::services
