#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "office/markdown/internal/images.h"
#include "office/markdown/markdown.h"

namespace pelto::office::markdown {

namespace {

using pugi::xml_node;

struct Conversion {
  const WordDocument& doc;
  ImageSaver& saver;
  std::string_view url_base;
};

bool ContainsMono(std::string_view font) { return base::ToLower(font).find("mono") != std::string::npos; }

// Presence of the mark element decides, whatever value it carries: <w:b w:val="0"/>
// still marks bold.
std::string MarkText(std::string text, const xml_node& props) {
  if (!props) return text;
  if (props.child("w:strike") || props.child("w:dstrike")) text = "~~" + text + "~~";
  if (props.child("w:b")) text = "**" + text + "**";
  if (props.child("w:i")) text = "*" + text + "*";
  if (auto font = props.child("w:rFonts").attribute("w:ascii"); font && ContainsMono(font.value())) {
    text = "`" + text + "`";
  }
  return text;
}

// The marked text of a run's text items; drawings and everything else add nothing.
std::string runToMarkdownWithImages(const xml_node& run) {
  std::string out;
  xml_node props = run.child("w:rPr");
  for (auto item : run.children()) {
    if (IsElement(item, "w:t")) out += MarkText(TextOf(item), props);
  }
  return out;
}

const Image* FindImage(const WordDocument& doc, std::string_view rel_id) {
  for (const auto& image : doc.images) {
    if (image.rel_id == rel_id) return &image;
  }
  return nullptr;
}

// The first picture of the object's graphic data that has an embed id decides; when no
// image matches it, later pictures are not tried.
const Image* ImageOfObject(const WordDocument& doc, const xml_node& object) {
  xml_node data = object.child("a:graphic").child("a:graphicData");
  for (auto element : data.children()) {
    if (!IsElement(element, "pic:pic")) continue;
    std::string_view embed = element.child("pic:blipFill").child("a:blip").attribute("r:embed").value();
    if (embed.empty()) continue;
    return FindImage(doc, embed);
  }
  return nullptr;
}

const Image* getImageFromInlineDrawing(const WordDocument& doc, const xml_node& inline_object) {
  return ImageOfObject(doc, inline_object);
}

const Image* getImageFromAnchoredDrawing(const WordDocument& doc, const xml_node& anchor) {
  return ImageOfObject(doc, anchor);
}

struct SavedImage {
  ImageSaver::Saved saved;
  std::string alt;
};

base::Result<SavedImage> saveImageToDir(Conversion& conv, const Image& image) {
  PELTO_ASSIGN_OR_RETURN(ImageSaver::Saved saved, conv.saver.Save(image));
  std::string alt = saved.file_name;
  if (!image.rel_id.empty()) {
    for (const auto& rel : conv.doc.relationships.list()) {
      if (rel.id == image.rel_id && !rel.target.empty()) {
        alt = Stem(rel.target);
        break;
      }
    }
  }
  return SavedImage{.saved = std::move(saved), .alt = std::move(alt)};
}

base::Result<std::string> extractInlineDrawingWithURL(Conversion& conv, const xml_node& drawing) {
  const Image* image = nullptr;
  for (auto object : drawing.children("wp:inline")) {
    if ((image = getImageFromInlineDrawing(conv.doc, object)) != nullptr) break;
  }
  if (image == nullptr) {
    for (auto object : drawing.children("wp:anchor")) {
      if ((image = getImageFromAnchoredDrawing(conv.doc, object)) != nullptr) break;
    }
  }
  if (image == nullptr) return std::string();
  auto saved = saveImageToDir(conv, *image);
  if (!saved) return base::Fail(base::Errorf("failed to save image: {}", saved.error()));
  return fmt::format("![{}]({})", saved->alt, ImageLink(conv.url_base, saved->saved));
}

struct RunOutput {
  std::string text;
  std::vector<std::string> links;
};

RunOutput runToMarkdownWithImageURLs(Conversion& conv, const xml_node& run) {
  RunOutput out;
  xml_node props = run.child("w:rPr");
  for (auto item : run.children()) {
    if (IsElement(item, "w:t")) {
      out.text += MarkText(TextOf(item), props);
    } else if (IsElement(item, "w:drawing")) {
      auto link = extractInlineDrawingWithURL(conv, item);
      if (!link) {
        logger::Printf("failed to extract drawing: {}", link.error().message());
      } else if (!link->empty()) {
        out.links.push_back(std::move(*link));
      }
    }
  }
  return out;
}

std::string hyperlinkToMarkdown(const WordDocument& doc, const xml_node& link) {
  std::string text;
  for (auto run : link.children("w:r")) text += runToMarkdownWithImages(run);
  text = std::string(TrimUnicodeSpace(text));
  if (text.empty()) text = "link";
  std::string target;
  if (auto id = link.attribute("r:id"); id && *id.value() != '\0') {
    if (const Relationship* rel = doc.relationships.Find(id.value())) target = rel->target;
  }
  if (target.empty()) return text;
  return fmt::format("[{}]({})", text, target);
}

bool isMonospaceParagraph(const xml_node& paragraph) {
  for (auto run : paragraph.children("w:r")) {
    auto font = run.child("w:rPr").child("w:rFonts").attribute("w:ascii");
    if (font && ContainsMono(font.value())) return true;
  }
  return false;
}

// Only whole numbers of twips count; "0.5in" and other measures read as absent.
bool IndentedPastHalfInch(const xml_node& ind) {
  for (const char* name : {"w:left", "w:start"}) {
    auto attr = ind.attribute(name);
    if (!attr) continue;
    auto twips = base::ParseInt(attr.value());
    if (twips && *twips > 360) return true;
  }
  return false;
}

// The forms a paragraph's gathered text takes, in the order they are tested.
std::string FinishParagraph(const xml_node& paragraph, std::string_view gathered, bool in_table_cell) {
  std::string_view text = TrimUnicodeSpace(gathered);
  if (text.empty()) return {};
  xml_node props = paragraph.child("w:pPr");
  std::string_view style = props.child("w:pStyle").attribute("w:val").value();

  auto num_id = base::ParseInt(props.child("w:numPr").child("w:numId").attribute("w:val").value());
  if (num_id && *num_id > 0) return fmt::format("{}. {}\n", *num_id, text);
  if (in_table_cell && style == "Code") return fmt::format("```\n{}\n```\n\n", text);
  static constexpr std::string_view kHeadings[] = {"Heading1", "Heading2", "Heading3", "Heading4", "Heading5", "Heading6"};
  for (std::size_t level = 0; level < std::size(kHeadings); ++level) {
    if (style == kHeadings[level]) return fmt::format("{} {}\n\n", std::string(level + 1, '#'), text);
  }
  if (IndentedPastHalfInch(props.child("w:ind"))) return fmt::format("> {}\n\n", text);
  if (in_table_cell && isMonospaceParagraph(paragraph)) return fmt::format("`{}`\n\n", text);
  return fmt::format("{}\n\n", text);
}

std::string paragraphToMarkdownWithImageURLs(Conversion& conv, const xml_node& paragraph) {
  std::string text;
  for (auto item : paragraph.children()) {
    if (IsElement(item, "w:hyperlink")) {
      text += hyperlinkToMarkdown(conv.doc, item);
    } else if (IsElement(item, "w:r")) {
      RunOutput run = runToMarkdownWithImageURLs(conv, item);
      text += run.text;
      for (const auto& link : run.links) text += link;
    }
  }
  return FinishParagraph(paragraph, text, false);
}

std::string paragraphToMarkdown(const WordDocument& doc, const xml_node& paragraph) {
  std::string text;
  for (auto item : paragraph.children()) {
    if (IsElement(item, "w:hyperlink")) {
      text += hyperlinkToMarkdown(doc, item);
    } else if (IsElement(item, "w:r")) {
      text += runToMarkdownWithImages(item);
    }
  }
  return FinishParagraph(paragraph, text, true);
}

std::string ReplaceBlankLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\n') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void WriteRow(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

std::string tableToMarkdown(const WordDocument& doc, const xml_node& table) {
  std::vector<std::vector<std::string>> rows;
  for (auto tr : table.children("w:tr")) {
    std::vector<std::string> cells;
    for (auto tc : tr.children("w:tc")) {
      std::string text;
      for (auto p : tc.children("w:p")) text += paragraphToMarkdown(doc, p);
      cells.emplace_back(TrimUnicodeSpace(ReplaceBlankLines(text)));
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  if (rows.empty()) return {};
  std::string out;
  WriteRow(out, rows[0]);
  WriteRow(out, std::vector<std::string>(rows[0].size(), "---"));
  for (std::size_t r = 1; r < rows.size(); ++r) WriteRow(out, rows[r]);
  return out;
}

}  // namespace

base::Result<std::string> ToMarkdownWithImageURLs(const WordDocument& document, std::string_view url_base) {
  std::string folder = ImagesFolder();
  PELTO_TRY(CreateImagesFolder(folder));
  ImageSaver saver(document.package, folder);
  Conversion conv{.doc = document, .saver = saver, .url_base = url_base};
  std::string out;
  xml_node body = document.Body();
  for (auto block : body.children()) {
    if (IsElement(block, "w:tbl")) {
      out += tableToMarkdown(document, block);
      out += "\n";
    } else if (IsElement(block, "w:p")) {
      out += paragraphToMarkdownWithImageURLs(conv, block);
    }
  }
  return out;
}

}  // namespace pelto::office::markdown
