// The parts of the blank documents, written for Pelto from the published description of
// the Office Open XML formats.
#pragma once

#include <string>
#include <vector>

namespace pelto::office::internal {

struct TemplatePart {
  const char* name;
  const char* xml;
};

const std::vector<TemplatePart>& BlankDocument();
const std::vector<TemplatePart>& BlankWorkbook();
const std::vector<TemplatePart>& BlankPresentation();

// The template as a zip.
std::string TemplateZip(const std::vector<TemplatePart>& parts);

}  // namespace pelto::office::internal
