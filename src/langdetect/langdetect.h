// Which of a fixed list of languages a text is written in.
//
// A Detector knows only the languages it was made with, by English name ("English",
// "Indonesian", "Chinese", ...), and answers one of them or none: none when the
// underlying detector is not sure, when no language of the list is among its three best
// guesses, or when the two most likely languages of the list are closer than the
// minimum relative distance. Detectors are immutable and safe to use from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::langdetect {

struct Detection {
  std::string language;  // the English name, as given to the detector
  double confidence;     // 0 to 1
};

class Detector {
 public:
  // Fails with "unknown language: <name>" for a name the detector cannot tell; the
  // distance is between 0 and 1.
  static base::Result<Detector> New(std::span<const std::string_view> languages, double min_relative_distance);

  // The most likely language of the list for plain (not HTML) text; invalid UTF-8 is
  // read as U+FFFD.
  std::optional<Detection> Detect(std::string_view text) const;

  // Every language of the list with its confidence, most likely first, before the
  // reliability and distance rules: for callers that want to see why none was chosen.
  std::vector<Detection> Candidates(std::string_view text) const;

  const std::vector<std::string>& Languages() const { return names_; }

 private:
  struct Known {
    std::string name;
    std::vector<int> codes;  // the underlying detector's languages that count as this one
  };
  struct Guess {
    std::vector<Detection> found;
    bool reliable = false;
  };
  Detector(std::vector<Known> known, std::vector<std::string> names, double distance)
      : known_(std::move(known)), names_(std::move(names)), distance_(distance) {}
  Guess Run(std::string_view text) const;

  std::vector<Known> known_;
  std::vector<std::string> names_;
  double distance_ = 0;
};

}  // namespace pelto::langdetect
