/*
 * Writes a presentation as one Markdown text, slide by slide: a numbered heading, the text of the
 * slide's shapes, then a link for each picture that could be saved. One ImageSaver serves the
 * whole conversion, so picture numbers run on from slide to slide. A picture that fails costs a
 * log line and nothing else, while failing to create the images folder ends the conversion before
 * any slide is read.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "office/markdown/internal/images.h"
#include "office/markdown/markdown.h"

namespace pelto::office::markdown {

namespace {

using pugi::xml_node;

// Paragraphs become lines; breaks, fields, bullets and formatting add nothing.
std::string ExtractTextFromTextBody(const xml_node& body) {
  std::string out;
  for (auto paragraph : body.children("a:p")) {
    for (auto run : paragraph.children("a:r")) out += TextOf(run.child("a:t"));
    out += "\n";
  }
  // Trimming removes the newline after the last paragraph and blank paragraphs at either end, but
  // keeps inner ones: "a", "" and "b" give "a\n\nb".
  return std::string(TrimUnicodeSpace(out));
}

// Only shapes standing directly in the tree speak: groups, tables, charts and connectors
// give no text.
std::string ExtractTextFromSlide(const Slide& slide) {
  std::string out;
  for (auto child : slide.ShapeTree().children("p:sp")) {
    xml_node body = child.child("p:txBody");
    if (!body) continue;
    std::string text = ExtractTextFromTextBody(body);
    if (text.empty()) continue;
    // The separator goes before a text, so skipped shapes leave no blank line behind.
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

// Relationship ids belong to one slide, so the search stays within this slide's images. Null means
// no embed id or no match; otherwise the pointer is into slide.images and must not outlive it.
const Image* GetImageFromPicture(const Slide& slide, const xml_node& picture) {
  std::string_view embed = picture.child("p:blipFill").child("a:blip").attribute("r:embed").value();
  if (embed.empty()) return nullptr;
  for (const auto& image : slide.images) {
    if (image.rel_id == embed) return &image;
  }
  return nullptr;
}

struct SavedImage {
  ImageSaver::Saved saved;
  std::string alt;
};

base::Result<SavedImage> SaveImageToDir(ImageSaver& saver, const Image& image) {
  PELTO_ASSIGN_OR_RETURN(ImageSaver::Saved saved, saver.Save(image));
  // The alt text comes from the picture's name in the package: "ppt/media/image5.png" gives
  // "image5", even when it is saved as "image1.png".
  std::string alt = image.rel_id.empty() ? saved.file_name : Stem(image.source);
  return SavedImage{.saved = std::move(saved), .alt = std::move(alt)};
}

std::vector<std::string> ExtractImagesFromSlideWithURLs(const Slide& slide, ImageSaver& saver, std::string_view url_base) {
  std::vector<std::string> links;
  for (auto picture : slide.ShapeTree().children("p:pic")) {
    const Image* image = GetImageFromPicture(slide, picture);
    if (image == nullptr) continue;
    auto saved = SaveImageToDir(saver, *image);
    // The failed attempt has already raised the saver's counter, so the next picture does not take
    // over its number.
    if (!saved) {
      logger::Printf("failed to save image: {}", saved.error().message());
      continue;
    }
    links.push_back(fmt::format("![{}]({})", saved->alt, ImageLink(url_base, saved->saved)));
  }
  return links;
}

}  // namespace

base::Result<std::string> ToMarkdownWithImageURLs(const Presentation& presentation, std::string_view url_base,
                                                  const ImageOptions& images) {
  const std::string folder = images.folder.empty() ? ImagesFolder() : images.folder;
  const base::FileSystem& files = images.fs != nullptr ? *images.fs : base::RealFileSystem();
  // Runs even for a deck without pictures, so a folder that cannot be made is always reported.
  PELTO_TRY(CreateImagesFolder(folder, files));
  ImageSaver saver(presentation.package, folder, files, images.clock != nullptr ? *images.clock : base::SystemTime());
  std::string out = "# PowerPoint Presentation\n\n";
  int number = 0;
  for (const auto& slide : presentation.slides) {
    out += fmt::format("## Slide {}\n\n", ++number);
    if (std::string text = ExtractTextFromSlide(slide); !text.empty()) {
      out += text;
      out += "\n\n";
    }
    for (const auto& link : ExtractImagesFromSlideWithURLs(slide, saver, url_base)) {
      out += link;
      out += "\n\n";
    }
  }
  return out;
}

}  // namespace pelto::office::markdown
