// Operations that span several statements; the writes run in one transaction each.
#include <algorithm>

#include <fmt/format.h>

#include "database/service.h"
#include "logger/logger.h"

namespace pelto::database {

using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
namespace g = generated;

namespace {

// The chunks that hang off the file's documents. `file_chunks` is not filled by the
// ingestion, so without these a deleted file would stay searchable.
constexpr std::string_view kSqlChunksOfFileDocuments =
    "SELECT c.id FROM chunks c INNER JOIN documents d ON c.document_id = d.id WHERE d.file_id = ?";

}  // namespace

// Stores the message first, then its plugin, file links and chunk links, because the links carry
// the id of the stored row. The first step that fails returns its error from the lambda, and
// WithTx then takes back whatever was written before it.
Result<g::Message> Service::CreateMessageWithRelations(const base::Ctx& ctx, const CreateMessageWithRelationsParams& params) {
  g::Message created;
  PELTO_TRY(WithTx(ctx, [&](g::Queries& q) -> Status {
    auto msg = q.CreateMessage(ctx, params.Message);
    if (!msg) return Fail(Errorf("failed to create message: {}", msg.error()));
    // Copied to the outer variable because the lambda's result carries a status and no value. It
    // reaches the caller only once PELTO_TRY has seen the whole transaction succeed, so a message
    // that was rolled back is never returned.
    created = *msg;
    if (params.Plugin) {
      if (auto r = q.CreateMessagePlugin(ctx, *params.Plugin); !r) {
        return Fail(Errorf("failed to create message plugin: {}", r.error()));
      }
    }
    for (const auto& file_id : params.FileIds) {
      if (auto r = q.LinkMessageToFile(ctx, g::LinkMessageToFileParams{.FileID = file_id, .MessageID = created.ID}); !r) {
        return Fail(Errorf("failed to link file {}: {}", file_id, r.error()));
      }
    }
    for (const auto& chunk : params.FileChunks) {
      // Similarity is passed on as given, so a chunk without a score is linked with an absent one.
      g::LinkMessageQueryToChunkParams link{.MessageID = Text(created.ID),
                                           .QueryID = Text(chunk.QueryId),
                                           .ChunkID = Text(chunk.ChunkId),
                                           .Similarity = chunk.Similarity};
      if (auto r = q.LinkMessageQueryToChunk(ctx, link); !r) {
        return Fail(Errorf("failed to link chunk {}: {}", chunk.ChunkId, r.error()));
      }
    }
    return Ok();
  }));
  return created;
}

// Updates the message and adds links for the images. Links that exist already are not removed or
// skipped: naming an image that is linked to the message already breaks the unique pair, and the
// update is rolled back with it.
Status Service::UpdateMessageWithImages(const base::Ctx& ctx, const UpdateMessageWithImagesParams& params) {
  return WithTx(ctx, [&](g::Queries& q) -> Status {
    // The row to update is picked by the ID inside params.Message, while the links below use
    // params.MessageId. The caller has to set both to the same message. An ID that matches no row
    // fails here, before an image is linked.
    if (auto r = q.UpdateMessage(ctx, params.Message); !r) return Fail(Errorf("failed to update message: {}", r.error()));
    for (const auto& image_id : params.ImageIds) {
      if (auto r = q.LinkMessageToFile(ctx, g::LinkMessageToFileParams{.FileID = image_id, .MessageID = params.MessageId}); !r) {
        return Fail(Errorf("failed to link image {}: {}", image_id, r.error()));
      }
    }
    return Ok();
  });
}

// Deletes the messages given by id together with the tool messages that answer the given tool
// calls. tool_call_ids is JSON text holding an array of strings, for example ["call-a","call-b"].
Status Service::DeleteMessageWithRelated(const base::Ctx& ctx, const std::string& tool_call_ids,
                                         const std::vector<std::string>& message_ids) {
  return WithTx(ctx, [&](g::Queries& q) -> Status {
    // A working copy, since the ids found through the tool calls are appended to the caller's list
    // and all of them go in one delete.
    std::vector<std::string> ids = message_ids;
    // An empty string and "[]" both mean that there are no tool calls. The empty string has to be
    // caught here because it is not valid JSON and would fail the parse below.
    if (!tool_call_ids.empty() && tool_call_ids != "[]") {
      // A list that does not parse fails the call: deleting only part of what the page
      // asked for and reporting success would leave the tool messages behind unseen.
      auto calls = base::FromJsonText<std::vector<std::string>>(tool_call_ids);
      if (!calls) return Fail(Errorf("failed to parse tool call IDs: {}", calls.error()));
      for (const auto& call : *calls) {
        auto id = q.GetMessageByToolCallId(ctx, Text(call));
        if (id) ids.push_back(*id);
      }
    }
    if (auto r = q.BatchDeleteMessages(ctx, ids); !r) return Fail(Errorf("failed to delete messages: {}", r.error()));
    return Ok();
  });
}

// Looks the calls up one by one and returns the message ids in the order of the input. A call
// without a message leaves no gap, so positions in the result do not match positions in the input:
// ["x","call-a"] gives one id when x is unknown.
Result<std::vector<std::string>> Service::GetMessagesByToolCallIds(const base::Ctx& ctx, const std::string& tool_call_ids) {
  auto calls = base::FromJsonText<std::vector<std::string>>(tool_call_ids);
  if (!calls) return Fail(Errorf("failed to parse tool call IDs: {}", calls.error()));
  std::vector<std::string> out;
  for (const auto& call : *calls) {
    auto id = queries_.GetMessageByToolCallId(ctx, Text(call));
    if (id) {
      out.push_back(*id);
    } else if (!id.error().Is(kErrNoRows)) {
      // A cancelled call or a failing disk is no answer: an empty list would read as
      // "no such messages".
      return Fail(id.error());
    }
  }
  return out;
}

// Same pattern as the lookup by tool calls: file ids without a document are skipped, results keep
// the input order, and text that does not parse fails the call before a query is made.
Result<std::vector<g::GetDocumentByFileIdRow>> Service::GetDocumentsByFileIds(const base::Ctx& ctx,
                                                                              const std::string& file_ids) {
  auto ids = base::FromJsonText<std::vector<std::string>>(file_ids);
  if (!ids) return Fail(Errorf("failed to parse file IDs: {}", ids.error()));
  std::vector<g::GetDocumentByFileIdRow> out;
  for (const auto& id : *ids) {
    auto doc = queries_.GetDocumentByFileId(ctx, Text(id));
    if (doc) {
      out.push_back(*doc);
    } else if (!doc.error().Is(kErrNoRows)) {
      // Passed on unchanged, so the caller can still test which error it was, such as a cancelled
      // call.
      return Fail(doc.error());
    }
  }
  return out;
}

Result<g::File> Service::CreateFileWithLinks(const base::Ctx& ctx, const CreateFileWithLinksParams& params) {
  g::File created;
  PELTO_TRY(WithTx(ctx, [&](g::Queries& q) -> Status {
    if (params.GlobalFile) {
      auto r = q.CreateGlobalFile(ctx, *params.GlobalFile);
      // A unique violation means that another file with the same content hash stored the shared
      // row earlier. That row is kept as it is and the new file is added beside it; any other
      // error ends the transaction.
      if (!r && !IsUniqueViolation(r.error())) return Fail(Errorf("failed to create global file: {}", r.error()));
    }
    auto file = q.CreateFile(ctx, params.File);
    if (!file) return Fail(Errorf("failed to create file: {}", file.error()));
    created = *file;
    if (params.KnowledgeBase) {
      // The id is taken from the stored row and not from params, because the insert fills one in
      // when the caller gives none.
      g::LinkKnowledgeBaseToFileParams link{.KnowledgeBaseID = *params.KnowledgeBase, .FileID = created.ID};
      if (auto r = q.LinkKnowledgeBaseToFile(ctx, link); !r) {
        return Fail(Errorf("failed to link to knowledge base: {}", r.error()));
      }
    }
    return Ok();
  }));
  return created;
}

// Removes a file with the chunks reached through its links and through its documents, and returns
// the ids of those chunks. The order matters: both id lists are read before the file goes, and the
// hash is counted after it has gone.
Result<std::vector<std::string>> Service::DeleteFileWithCascade(const base::Ctx& ctx,
                                                                const DeleteFileWithCascadeParams& params) {
  std::vector<std::string> deleted;
  PELTO_TRY(WithTx(ctx, [&](g::Queries& q) -> Status {
    // Starts the list afresh on entry, so it holds the ids of this run of the lambda and nothing
    // older.
    deleted.clear();
    auto linked = q.GetFileChunkIds(ctx, Text(params.FileID));
    if (!linked && !linked.error().Is(kErrNoRows)) return Fail(Errorf("failed to get chunk IDs: {}", linked.error()));
    std::vector<std::string> ids;
    if (linked) {
      for (const auto& id : *linked) {
        // The link's chunk id is nullable; a link without one has nothing to delete.
        if (id.Valid) ids.push_back(id.String);
      }
    }
    // Read through the transaction's own connection: the documents lose their file id
    // when the file goes, so this must come first.
    std::vector<std::string> from_documents;
    {
      DBTX* tx_runner = q.Runner();
      const Value args[] = {params.FileID};
      // The ids are collected first and deleted in a later loop, so no chunk is removed while this
      // query is still reading the table.
      auto st = tx_runner->Query(ctx, kSqlChunksOfFileDocuments, args, [&](const Row& row) -> Result<bool> {
        from_documents.push_back(row.Text(0));
        return true;
      });
      if (!st) return Fail(Errorf("failed to get chunk IDs: {}", st.error()));
    }
    for (auto& id : from_documents) {
      // A chunk can be reached both ways and must be deleted and reported once. Linked ids come
      // first: links [c3] and documents [c1, c2] give [c3, c1, c2].
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    for (const auto& id : ids) {
      auto r = q.DeleteChunk(ctx, id);
      // A chunk that is gone already is no failure, and its id is still reported as deleted.
      if (!r && !r.error().Is(kErrNoRows)) return Fail(Errorf("failed to delete chunk: {}", r.error()));
      deleted.push_back(id);
    }
    if (auto r = q.DeleteFile(ctx, params.FileID); !r) return Fail(Errorf("failed to delete file: {}", r.error()));
    if (params.RemoveGlobalFile && !params.FileHash.empty()) {
      // Counted after the delete above and on the same transaction, so the file just removed no
      // longer counts. Zero means that no other file names the hash.
      auto count = q.CountFilesByHash(ctx, Text(params.FileHash));
      if (!count) return Fail(Errorf("failed to count files by hash: {}", count.error()));
      if (*count == 0) {
        if (auto r = q.DeleteGlobalFile(ctx, params.FileHash); !r) {
          // A shared row that cannot be removed is logged and the transaction goes on, so the file
          // and its chunks still go.
          logger::Warn("Failed to delete global file", {{"file_hash", params.FileHash}, {"error", r.error().message()}});
        }
      }
    }
    return Ok();
  }));
  return deleted;
}

// Deletes the provider's models and then the provider, in one transaction, so a failure at the
// second step brings the models back.
Status Service::DeleteAIProviderWithModels(const base::Ctx& ctx, const std::string& provider_id) {
  return WithTx(ctx, [&](g::Queries& q) -> Status {
    if (auto r = q.DeleteModelsByProvider(ctx, provider_id); !r && !r.error().Is(kErrNoRows)) {
      return Fail(Errorf("failed to delete models: {}", r.error()));
    }
    if (auto r = q.DeleteAIProvider(ctx, provider_id); !r) return Fail(Errorf("failed to delete provider: {}", r.error()));
    return Ok();
  });
}

// Returns the rows that were inserted, in input order, or no list at all when none was. Callers
// must therefore tell "no value" from a list: a batch made up of known models succeeds with an
// empty optional.
Result<std::optional<std::vector<g::AiModel>>> Service::BatchInsertAIModels(const base::Ctx& ctx,
                                                                           const std::vector<g::CreateAIModelParams>& models) {
  std::optional<std::vector<g::AiModel>> stored;
  PELTO_TRY(WithTx(ctx, [&](g::Queries& q) -> Status {
    stored.reset();
    for (const auto& m : models) {
      // A model that exists already is skipped; SQLite undoes only that statement and
      // the transaction goes on. Any other failure (a cancelled call, a disk error after
      // which SQLite may have ended the transaction itself) fails the whole batch.
      auto r = q.CreateAIModel(ctx, m);
      if (!r && IsUniqueViolation(r.error())) continue;
      if (!r) return Fail(Errorf("failed to create model {}: {}", m.ID, r.error()));
      // The list is created with the first stored row, which is what keeps the result empty when
      // each model was skipped.
      if (!stored) stored.emplace();
      stored->push_back(std::move(*r));
    }
    return Ok();
  }));
  return stored;
}

}  // namespace pelto::database
