#include "main/files_dropped.h"

#include "app/log.h"

namespace pelto::main {

base::Json ImportDroppedFiles(const shell::FilesDroppedEvent& event, const Importer& import) {
  app::Logf("[Drag&Drop] {} files dropped", event.paths.size());
  base::Json files = base::Json::array();
  int n = 0;
  for (const auto& path : event.paths) {
    app::Logf("[Drag&Drop] {}. {}", ++n, path);
    auto res = import(path);
    if (!res) {
      app::Logf("[Drag&Drop] Error: {}", res.error().message());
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
  return [import = std::move(import), emit = std::move(emit)](const shell::FilesDroppedEvent& event) {
    emit("files:dropped", ImportDroppedFiles(event, import));
  };
}

}  // namespace pelto::main
