#include "database/binding/binding.h"

#include "database/service.h"

namespace pelto::database::binding {

void RegisterService(binder::Binder& binder, Service* service) {
  binder.Service("pelto/database.Service", service)
      .Method("BatchInsertAIModels", &Service::BatchInsertAIModels)
      .Method("CreateFileWithLinks", &Service::CreateFileWithLinks)
      .Method("CreateMessageWithRelations", &Service::CreateMessageWithRelations)
      .Method("DeleteAIProviderWithModels", &Service::DeleteAIProviderWithModels)
      .Method("DeleteFileWithCascade", &Service::DeleteFileWithCascade)
      .Method("DeleteMessageWithRelated", &Service::DeleteMessageWithRelated)
      .Method("GetDocumentsByFileIds", &Service::GetDocumentsByFileIds)
      .Method("GetMessagesByToolCallIds", &Service::GetMessagesByToolCallIds)
      .Method("SeedAvailableAgents", &Service::SeedAvailableAgents)
      .Method("UpdateMessageWithImages", &Service::UpdateMessageWithImages);
}

}  // namespace pelto::database::binding
