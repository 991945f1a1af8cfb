/*
 * Turns a drop of files into one "files:dropped" event for the page. The paths are imported one
 * after another on the calling thread, and the event goes out after the last one.
 */
#include "main/internal/files_dropped.h"

#include "logger/logger.h"

namespace pelto::main {

base::Json ImportDroppedFiles(const base::Ctx& ctx, const shell::FilesDroppedEvent& event, const Importer& import) {
  logger::Printf("[Drag&Drop] {} files dropped", event.paths.size());
  base::Json files = base::Json::array();
  // Numbers count dropped paths, not imported ones: if the second of three fails, the third is
  // still logged as 3.
  int n = 0;
  for (const auto& path : event.paths) {
    logger::Printf("[Drag&Drop] {}. {}", ++n, path);
    auto res = import(ctx, path);
    if (!res) {
      logger::Printf("[Drag&Drop] Error: {}", res.error().message());
      // A failed path is only logged; the payload does not mention it.
      continue;
    }
    files.push_back(base::Json{{"originalPath", path},
                               {"url", res->RelativeURL},
                               {"name", res->Filename},
                               {"fileId", res->FileID},
                               {"documentId", res->DocumentID},
                               {"processing", res->Processing}});
  }
  base::Json payload = base::Json::object();
  payload["files"] = std::move(files);
  // Without a target these keys are absent rather than null, while "files" is present even when
  // empty.
  if (event.target) {
    const auto& t = *event.target;
    payload["elementId"] = t.element_id;
    payload["classList"] = t.class_list;
    payload["x"] = t.x;
    payload["y"] = t.y;
    payload["attributes"] = base::ToJson(t.attributes);
  }
  return payload;
}

shell::FilesDroppedHandler NewFilesDroppedHandler(Importer import,
                                                  std::function<void(const std::string&, const base::Json&)> emit) {
  return [import = std::move(import), emit = std::move(emit)](const base::Ctx& ctx, const shell::FilesDroppedEvent& event) {
    emit("files:dropped", ImportDroppedFiles(ctx, event, import));
  };
}

}  // namespace pelto::main
