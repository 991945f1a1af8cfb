// The main window's files-dropped handler: imports every dropped file in drop order and
// announces the drop to the page with "files:dropped", once per drop, also when no file
// could be imported.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "main/internal/file_processor.h"
#include "shell/application.h"

namespace pelto::main {

using Importer = std::function<base::Result<ProcessFileFromPathResponse>(const base::Ctx& ctx, const std::string& path)>;

// Imports the drop's files and builds the event's payload: "files" (one record per
// imported file: originalPath, url, name, fileId, documentId, processing) and, when the
// shell reported the drop target, "elementId", "classList", "x", "y", "attributes".
base::Json ImportDroppedFiles(const base::Ctx& ctx, const shell::FilesDroppedEvent& event, const Importer& import);

// The handler for the main window: ImportDroppedFiles, then `emit("files:dropped", payload)`.
shell::FilesDroppedHandler NewFilesDroppedHandler(Importer import,
                                                  std::function<void(const std::string&, const base::Json&)> emit);

}  // namespace pelto::main
