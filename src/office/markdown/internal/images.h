// Pieces the three exports share: the images folder, saving pictures, text trimming.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "office/package.h"

namespace pelto::office::markdown {

// Creates the folder and its parents (0755). Error: "failed to create image directory: %w".
base::Status CreateImagesFolder(const std::string& folder, const base::FileSystem& fs = base::RealFileSystem());

// Saves the pictures of one conversion. The counter rises with every attempt, failed ones
// included, so numbers name attempts in document order. The first picture saved makes the
// conversion's own sub-folder; files are created exclusively, never replaced.
class ImageSaver {
 public:
  ImageSaver(const Package& package, std::string folder, const base::FileSystem& fs = base::RealFileSystem(),
             const base::TimeSource& clock = base::SystemTime())
      : package_(package), folder_(std::move(folder)), fs_(fs), clock_(clock) {}

  struct Saved {
    std::string file_name;  // "image3.png"
    std::string link_path;  // "<sub-folder>/image3.png", what follows "/images/"
  };
  // Errors: "image has no source path", "failed to read image data: %w",
  // "failed to write image to directory: %w".
  base::Result<Saved> Save(const Image& image);

 private:
  base::Status EnsureSubfolder();

  const Package& package_;
  std::string folder_;
  const base::FileSystem& fs_;
  const base::TimeSource& clock_;
  std::string subfolder_;  // name only; empty until the first write
  int counter_ = 0;
};

// The link "<url base>/images/<link path>".
std::string ImageLink(std::string_view url_base, const ImageSaver::Saved& saved);

// The last path element without its extension ("media/image1.png" gives "image1").
std::string Stem(std::string_view path);

using base::TrimUnicodeSpace;

}  // namespace pelto::office::markdown
