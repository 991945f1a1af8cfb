/*
 * Walks the body of a Word document in order and writes its paragraphs and tables as Markdown.
 * Formats is filled first from the styles and numbering parts, then asked for heading levels and
 * list markers; because it also holds the running list counters, paragraphs must be finished once
 * each and in document order. Body paragraphs and table cells are gathered by separate functions
 * that meet in FinishParagraph, and only the body path saves pictures. A picture that fails is
 * logged and left out.
 */
#include <algorithm>
#include <map>
#include <optional>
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

// What the styles and numbering parts say about paragraphs, read once per conversion,
// and the list counters, which run through the whole document (tables included).
class Formats {
 public:
  explicit Formats(const WordDocument& doc) {
    if (doc.styles) {
      for (auto style : doc.styles->child("w:styles").children("w:style")) {
        if (std::string_view(style.attribute("w:type").value()) != "paragraph") continue;
        StyleInfo info;
        info.name = base::ToLower(style.child("w:name").attribute("w:val").value());
        info.based_on = style.child("w:basedOn").attribute("w:val").value();
        // A style without an outline level keeps the field unset, which is what lets HeadingLevel
        // go on to the style it is based on.
        if (auto level = base::ParseInt(style.child("w:pPr").child("w:outlineLvl").attribute("w:val").value())) {
          info.outline = static_cast<int>(*level);
        }
        // emplace keeps the first style when an id is repeated.
        styles_.emplace(style.attribute("w:styleId").value(), std::move(info));
      }
    }
    if (doc.numbering) {
      auto root = doc.numbering->child("w:numbering");
      // Numbering is resolved in two passes. The abstract definitions are collected first, then
      // each w:num copies the levels of the one it names and applies its own overrides, so two
      // lists sharing a definition can start at different numbers.
      std::map<std::string, std::map<int, Level>> abstract;
      for (auto a : root.children("w:abstractNum")) {
        auto& levels = abstract[a.attribute("w:abstractNumId").value()];
        for (auto lvl : a.children("w:lvl")) {
          Level level;
          if (auto start = base::ParseInt(lvl.child("w:start").attribute("w:val").value())) level.start = *start;
          level.bullet = std::string_view(lvl.child("w:numFmt").attribute("w:val").value()) == "bullet";
          levels[lvl.attribute("w:ilvl").as_int()] = level;
        }
      }
      for (auto num : root.children("w:num")) {
        auto id = base::ParseInt(num.attribute("w:numId").value());
        if (!id) continue;
        // The entry is made even when the abstract definition is not found; its levels then count
        // from 1 unless an override below sets another start.
        auto& levels = lists_[*id];
        if (auto it = abstract.find(num.child("w:abstractNumId").attribute("w:val").value()); it != abstract.end()) {
          levels = it->second;
        }
        for (auto over : num.children("w:lvlOverride")) {
          auto start = base::ParseInt(over.child("w:startOverride").attribute("w:val").value());
          if (start) levels[over.attribute("w:ilvl").as_int()].start = *start;
        }
      }
    }
  }

  // 1 to 6 for a heading style: by its id ("Heading2"), else by its name ("heading 2",
  // which Word writes in English whatever the language of the document, so "Titre2" and
  // "Überschrift2" carry it) or the outline level it or a style it is based on sets.
  int HeadingLevel(std::string_view style_id) const {
    // These ids are tested before the style table, so they work in a document without a styles
    // part.
    static constexpr std::string_view kIds[] = {"Heading1", "Heading2", "Heading3", "Heading4", "Heading5", "Heading6"};
    for (std::size_t level = 0; level < std::size(kIds); ++level) {
      if (style_id == kIds[level]) return static_cast<int>(level) + 1;
    }
    auto it = styles_.find(std::string(style_id));
    if (it == styles_.end()) return 0;
    const std::string& name = it->second.name;
    // Nine characters are "heading " and one digit, so "heading 2" gives 2 while "heading 10" does
    // not match here.
    if (name.size() == 9 && name.starts_with("heading ") && name[8] >= '1' && name[8] <= '6') return name[8] - '0';
    // A chain of basedOn links is short in any real file; the bound stops a cycle.
    for (int step = 0; step < 16 && it != styles_.end(); ++step) {
      // The nearest outline level decides and ends the walk. Outline levels count from zero: 0
      // gives heading 1, 5 gives heading 6, and anything outside that range gives no heading.
      if (it->second.outline) return *it->second.outline <= 5 && *it->second.outline >= 0 ? *it->second.outline + 1 : 0;
      it = styles_.find(it->second.based_on);
    }
    return 0;
  }

  // The marker of the next item of list `num_id` at `level` ("3." or "-"): counted per
  // list and level, from the level's start value; an item resets the levels below it.
  std::string NextMarker(std::int64_t num_id, int level) {
    // An unknown list or level keeps the defaults, a number counted from 1.
    Level format;
    if (auto list = lists_.find(num_id); list != lists_.end()) {
      if (auto it = list->second.find(level); it != list->second.end()) format = it->second;
    }
    // Bullets return before the counters are touched, so they neither count nor reset anything.
    if (format.bullet) return "-";
    auto& counters = counters_[num_id];
    // The first item takes the start value as it is; later ones add one. With all starts at 1,
    // items at levels 0, 1, 1, 0, 1 get "1.", "1.", "2.", "2.", "1.".
    auto [it, fresh] = counters.try_emplace(level, format.start);
    if (!fresh) ++it->second;
    // Dropping the deeper counters makes their next item begin from its start value again.
    counters.erase(counters.upper_bound(level), counters.end());
    return fmt::format("{}.", it->second);
  }

 private:
  struct StyleInfo {
    std::string name;  // lower case
    std::string based_on;
    std::optional<int> outline;
  };
  struct Level {
    std::int64_t start = 1;
    bool bullet = false;
  };
  // Keyed by style id, the value a paragraph's w:pStyle holds.
  std::map<std::string, StyleInfo> styles_;
  // Keyed by w:numId, then by level, with overrides already applied.
  std::map<std::int64_t, std::map<int, Level>> lists_;
  // The last number given out, by list and level; a missing entry means that the level has not
  // begun or was reset.
  std::map<std::int64_t, std::map<int, std::int64_t>> counters_;
};

// What the functions below pass along. It refers to objects owned by the running conversion and
// must not outlive that call; formats is not const because each numbered item moves a counter.
struct Conversion {
  const WordDocument& doc;
  ImageSaver& saver;
  std::string_view url_base;
  Formats& formats;
};

// Goes by the name alone: "mono" in any case and at any place in it is enough.
bool ContainsMono(std::string_view font) { return base::ToLower(font).find("mono") != std::string::npos; }

// Presence of the mark element decides, whatever value it carries: <w:b w:val="0"/>
// still marks bold.
std::string MarkText(std::string text, const xml_node& props) {
  if (!props) return text;
  // Each mark wraps the ones before it, so the order is fixed from the inside out: struck, bold
  // and italic "x" becomes "***~~x~~***".
  if (props.child("w:strike") || props.child("w:dstrike")) text = "~~" + text + "~~";
  if (props.child("w:b")) text = "**" + text + "**";
  if (props.child("w:i")) text = "*" + text + "*";
  if (auto font = props.child("w:rFonts").attribute("w:ascii"); font && ContainsMono(font.value())) {
    text = "`" + text + "`";
  }
  return text;
}

// The marked text of a run's text items; drawings and everything else add nothing.
std::string RunToMarkdownWithImages(const xml_node& run) {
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
    // Only direct children count; a picture nested deeper, as in a group, is not found.
    if (!IsElement(element, "pic:pic")) continue;
    std::string_view embed = element.child("pic:blipFill").child("a:blip").attribute("r:embed").value();
    if (embed.empty()) continue;
    return FindImage(doc, embed);
  }
  return nullptr;
}

const Image* GetImageFromInlineDrawing(const WordDocument& doc, const xml_node& inline_object) {
  return ImageOfObject(doc, inline_object);
}

const Image* GetImageFromAnchoredDrawing(const WordDocument& doc, const xml_node& anchor) {
  return ImageOfObject(doc, anchor);
}

struct SavedImage {
  ImageSaver::Saved saved;
  std::string alt;
};

base::Result<SavedImage> SaveImageToDir(Conversion& conv, const Image& image) {
  PELTO_ASSIGN_OR_RETURN(ImageSaver::Saved saved, conv.saver.Save(image));
  // The saved file's name is the fallback. A relationship with the image's id and a target gives
  // the better text: "media/photo.png" gives "photo".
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

// Inline objects are tried before anchored ones, and the first that leads to a known image wins;
// at most one picture is saved per drawing.
base::Result<std::string> ExtractInlineDrawingWithURL(Conversion& conv, const xml_node& drawing) {
  const Image* image = nullptr;
  for (auto object : drawing.children("wp:inline")) {
    if ((image = GetImageFromInlineDrawing(conv.doc, object)) != nullptr) break;
  }
  if (image == nullptr) {
    for (auto object : drawing.children("wp:anchor")) {
      if ((image = GetImageFromAnchoredDrawing(conv.doc, object)) != nullptr) break;
    }
  }
  // A drawing without a known picture, such as a chart, is no error: the empty string tells the
  // caller to add nothing and log nothing.
  if (image == nullptr) return std::string();
  auto saved = SaveImageToDir(conv, *image);
  if (!saved) return base::Fail(base::Errorf("failed to save image: {}", saved.error()));
  return fmt::format("![{}]({})", saved->alt, ImageLink(conv.url_base, saved->saved));
}

// Text and links are kept apart, and the paragraph appends the text first. A run holding a drawing
// and then "x" therefore gives "x" followed by the link.
struct RunOutput {
  std::string text;
  std::vector<std::string> links;
};

RunOutput RunToMarkdownWithImageURLs(Conversion& conv, const xml_node& run) {
  RunOutput out;
  xml_node props = run.child("w:rPr");
  for (auto item : run.children()) {
    if (IsElement(item, "w:t")) {
      out.text += MarkText(TextOf(item), props);
    } else if (IsElement(item, "w:drawing")) {
      auto link = ExtractInlineDrawingWithURL(conv, item);
      if (!link) {
        logger::Printf("failed to extract drawing: {}", link.error().message());
      } else if (!link->empty()) {
        out.links.push_back(std::move(*link));
      }
    }
  }
  return out;
}

// Drawings inside a link are not saved, as only the runs' text is read. Blank text becomes "link",
// and a link with no target found, such as one to a place in the same document, is written as
// plain text.
std::string HyperlinkToMarkdown(const WordDocument& doc, const xml_node& link) {
  std::string text;
  for (auto run : link.children("w:r")) text += RunToMarkdownWithImages(run);
  text = std::string(TrimUnicodeSpace(text));
  if (text.empty()) text = "link";
  std::string target;
  if (auto id = link.attribute("r:id"); id && *id.value() != '\0') {
    if (const Relationship* rel = doc.relationships.Find(id.value())) target = rel->target;
  }
  if (target.empty()) return text;
  return fmt::format("[{}]({})", text, target);
}

// One run with such a font is enough. Runs inside hyperlinks are not looked at.
bool IsMonospaceParagraph(const xml_node& paragraph) {
  for (auto run : paragraph.children("w:r")) {
    auto font = run.child("w:rPr").child("w:rFonts").attribute("w:ascii");
    if (font && ContainsMono(font.value())) return true;
  }
  return false;
}

// Only whole numbers of twips count; "0.5in" and other measures read as absent.
bool IndentedPastHalfInch(const xml_node& ind) {
  // Both names can give the indent of the leading side; a first one that is unreadable or too
  // small does not stop the second from being tried.
  for (const char* name : {"w:left", "w:start"}) {
    auto attr = ind.attribute(name);
    if (!attr) continue;
    auto twips = base::ParseInt(attr.value());
    // The comparison is strict: 360 does not count, 361 does.
    if (twips && *twips > 360) return true;
  }
  return false;
}

// The forms a paragraph's gathered text takes, in the order they are tested.
std::string FinishParagraph(Formats& formats, const xml_node& paragraph, std::string_view gathered, bool in_table_cell) {
  std::string_view text = TrimUnicodeSpace(gathered);
  // Leaving before the numbering is read keeps an empty list paragraph from using up a number.
  if (text.empty()) return {};
  xml_node props = paragraph.child("w:pPr");
  std::string_view style = props.child("w:pStyle").attribute("w:val").value();

  xml_node numbering = props.child("w:numPr");
  auto num_id = base::ParseInt(numbering.child("w:numId").attribute("w:val").value());
  // Word writes list id 0 to switch numbering off for a paragraph, so that is treated as no list.
  // A real list is tested before headings, so a numbered heading comes out as a list item.
  if (num_id && *num_id > 0) {
    // A missing level means the top one. The clamp holds it to the nine levels of a Word list and
    // also makes the cast to int fit.
    const auto level = base::ParseInt(numbering.child("w:ilvl").attribute("w:val").value()).value_or(0);
    // One newline, not two, so that neighbouring items stay together as one list.
    return fmt::format("{} {}\n", formats.NextMarker(*num_id, static_cast<int>(std::clamp<std::int64_t>(level, 0, 8))), text);
  }
  if (in_table_cell && style == "Code") return fmt::format("```\n{}\n```\n\n", text);
  if (const int level = formats.HeadingLevel(style); level > 0) {
    return fmt::format("{} {}\n\n", std::string(static_cast<std::size_t>(level), '#'), text);
  }
  if (IndentedPastHalfInch(props.child("w:ind"))) return fmt::format("> {}\n\n", text);
  if (in_table_cell && IsMonospaceParagraph(paragraph)) return fmt::format("`{}`\n\n", text);
  return fmt::format("{}\n\n", text);
}

// Links and runs are joined in document order; other children of the paragraph add nothing.
std::string ParagraphToMarkdownWithImageURLs(Conversion& conv, const xml_node& paragraph) {
  std::string text;
  for (auto item : paragraph.children()) {
    if (IsElement(item, "w:hyperlink")) {
      text += HyperlinkToMarkdown(conv.doc, item);
    } else if (IsElement(item, "w:r")) {
      RunOutput run = RunToMarkdownWithImageURLs(conv, item);
      text += run.text;
      for (const auto& link : run.links) text += link;
    }
  }
  return FinishParagraph(conv.formats, paragraph, text, false);
}

// The form for table cells: pictures are neither saved nor counted here, but list items still
// advance the same counters as the body's.
std::string ParagraphToMarkdown(Conversion& conv, const xml_node& paragraph) {
  std::string text;
  for (auto item : paragraph.children()) {
    if (IsElement(item, "w:hyperlink")) {
      text += HyperlinkToMarkdown(conv.doc, item);
    } else if (IsElement(item, "w:r")) {
      text += RunToMarkdownWithImages(item);
    }
  }
  return FinishParagraph(conv.formats, paragraph, text, true);
}

// Newlines are taken in pairs from the left, each pair becoming one space: "a\n\nb\n\n" gives "a b
// ", whose tail the caller trims.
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

// Empty cells keep their place: "a", "" and "c" give "| a |  | c |".
void WriteRow(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

// How many grid columns an element's count attribute gives ("w:gridSpan", "w:gridBefore"):
// at least `floor`, and never more than a table can hold, so a hostile value cannot make
// rows of millions of cells.
std::size_t GridCount(const xml_node& element, std::size_t floor) {
  constexpr std::int64_t kMaxColumns = 1000;
  auto n = base::ParseInt(element.attribute("w:val").value());
  if (!n) return floor;
  // With a floor of 1, a value of 0 gives 1, 3 stays 3 and 5000 gives 1000. The floor must not
  // exceed the limit, as clamp requires.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*n, static_cast<std::int64_t>(floor), kMaxColumns));
}

// Every row has the table's full column count: a merged cell's text stands in the first
// of the columns it spans and empty cells fill the rest, and columns a row skips before
// or after its cells are empty too.
std::string TableToMarkdown(Conversion& conv, const xml_node& table) {
  std::vector<std::vector<std::string>> rows;
  for (auto tr : table.children("w:tr")) {
    std::vector<std::string> cells;
    xml_node row_props = tr.child("w:trPr");
    // Skipped columns come first, so the row's cells line up with those of other rows.
    if (auto before = row_props.child("w:gridBefore")) cells.resize(GridCount(before, 0));
    bool any = false;
    for (auto tc : tr.children("w:tc")) {
      any = true;
      std::string text;
      // Only the cell's own paragraphs are read; a table nested in it gives no text.
      for (auto p : tc.children("w:p")) text += ParagraphToMarkdown(conv, p);
      cells.emplace_back(TrimUnicodeSpace(ReplaceBlankLines(text)));
      // The cell just added is the first of its span, hence the minus one: with two cells so far
      // and a span of 3, the row grows to 2 - 1 + 3 = 4.
      cells.resize(cells.size() - 1 + GridCount(tc.child("w:tcPr").child("w:gridSpan"), 1));
    }
    // A row without cells is dropped, even if it skipped columns.
    if (!any) continue;
    if (auto after = row_props.child("w:gridAfter")) cells.resize(cells.size() + GridCount(after, 0));
    rows.push_back(std::move(cells));
  }
  if (rows.empty()) return {};
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  // Rows are padded to the widest one, so the header, the separator and the data agree on the
  // number of columns.
  for (auto& row : rows) row.resize(width);
  std::string out;
  // A Markdown table needs a header, so the first row always serves as one.
  WriteRow(out, rows[0]);
  WriteRow(out, std::vector<std::string>(width, "---"));
  for (std::size_t r = 1; r < rows.size(); ++r) WriteRow(out, rows[r]);
  return out;
}

}  // namespace

base::Result<std::string> ToMarkdownWithImageURLs(const WordDocument& document, std::string_view url_base,
                                                  const ImageOptions& images) {
  const std::string folder = images.folder.empty() ? ImagesFolder() : images.folder;
  const base::FileSystem& files = images.fs != nullptr ? *images.fs : base::RealFileSystem();
  // Comes before any reading of the document, and also for one without pictures.
  PELTO_TRY(CreateImagesFolder(folder, files));
  ImageSaver saver(document.package, folder, files, images.clock != nullptr ? *images.clock : base::SystemTime());
  // Made anew for each conversion, so list numbers start afresh, and shared by body and tables, so
  // a list can run on through both.
  Formats formats(document);
  Conversion conv{.doc = document, .saver = saver, .url_base = url_base, .formats = formats};
  std::string out;
  xml_node body = document.Body();
  for (auto block : body.children()) {
    if (IsElement(block, "w:tbl")) {
      out += TableToMarkdown(conv, block);
      // The blank line ends the table; without it the next paragraph would be read as another row.
      out += "\n";
    } else if (IsElement(block, "w:p")) {
      out += ParagraphToMarkdownWithImageURLs(conv, block);
    }
  }
  return out;
}

}  // namespace pelto::office::markdown
