/*
 * Maps the three best guesses of CLD2 onto a caller's list of languages. New resolves the names to
 * CLD2 codes once; Run then serves both queries by repairing the text, calling CLD2 and merging
 * its guesses by name. Candidates hands out that ranking as it is, while Detect applies the
 * reliability and distance rules to it.
 */
#include "langdetect/langdetect.h"

#include <algorithm>
#include <cstdio>  // CLD2's public header uses stdio types without including them

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "base/utf8.h"

namespace pelto::langdetect {
namespace {

struct NameCodes {
  std::string_view name;
  std::initializer_list<CLD2::Language> codes;
};

// The languages a list may name. CLD2 splits Chinese by script; both are one language
// to a reader.
const NameCodes kNames[] = {
    {"English", {CLD2::ENGLISH}},       {"Indonesian", {CLD2::INDONESIAN}},
    {"Chinese", {CLD2::CHINESE, CLD2::CHINESE_T}},
    {"Japanese", {CLD2::JAPANESE}},     {"Korean", {CLD2::KOREAN}},
    {"Spanish", {CLD2::SPANISH}},       {"French", {CLD2::FRENCH}},
    {"German", {CLD2::GERMAN}},         {"Italian", {CLD2::ITALIAN}},
    {"Portuguese", {CLD2::PORTUGUESE}}, {"Russian", {CLD2::RUSSIAN}},
    {"Arabic", {CLD2::ARABIC}},         {"Hindi", {CLD2::HINDI}},
    {"Thai", {CLD2::THAI}},             {"Vietnamese", {CLD2::VIETNAMESE}},
    {"Dutch", {CLD2::DUTCH}},           {"Turkish", {CLD2::TURKISH}},
    {"Polish", {CLD2::POLISH}},         {"Malay", {CLD2::MALAY}},
};

}  // namespace

base::Result<Detector> Detector::New(std::span<const std::string_view> languages, double min_relative_distance) {
  std::vector<Known> known;
  std::vector<std::string> names;
  for (std::string_view name : languages) {
    // The match is exact and case-sensitive, so "english" fails, and the first unknown name
    // refuses the whole list.
    auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const NameCodes& n) { return n.name == name; });
    if (it == std::end(kNames)) return base::Fail("unknown language: " + std::string(name));
    Known k{.name = std::string(name), .codes = {}};
    for (CLD2::Language c : it->codes) k.codes.push_back(static_cast<int>(c));
    known.push_back(std::move(k));
    names.emplace_back(name);
  }
  // Out-of-range distances are pulled to the nearest bound: 1.5 becomes 1.0 and -0.2 becomes 0.
  return Detector(std::move(known), std::move(names), std::clamp(min_relative_distance, 0.0, 1.0));
}

Detector::Guess Detector::Run(std::string_view text) const {
  // CLD2 reads past the end of malformed UTF-8; it must only ever see valid text.
  std::string valid;
  // Only malformed input is copied. The view then points into valid, which is declared outside
  // this block so that it outlives the CLD2 call.
  if (!base::IsValidUtf8(text)) {
    valid = base::ToValidUtf8(text);
    text = valid;
  }
  CLD2::Language top[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
  int percent[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true, top, percent,
                                 &text_bytes, &reliable);
  Guess guess{.found = {}, .reliable = reliable};
  // Shares are of the whole text and are not rescaled to the list. A slot left at UNKNOWN_LANGUAGE
  // matches no entry and is skipped.
  for (int i = 0; i < 3; ++i) {
    for (const Known& k : known_) {
      if (std::find(k.codes.begin(), k.codes.end(), static_cast<int>(top[i])) == k.codes.end()) continue;
      // Both Chinese scripts among the three count once, with their shares added.
      auto same = std::find_if(guess.found.begin(), guess.found.end(),
                               [&](const Detection& d) { return d.language == k.name; });
      if (same != guess.found.end()) {
        same->confidence += percent[i] / 100.0;
      } else {
        guess.found.push_back(Detection{.language = k.name, .confidence = percent[i] / 100.0});
      }
    }
  }
  // Merging can upset CLD2's order: English 40, Chinese 35 and Chinese_T 25 give Chinese 0.60,
  // which must move ahead of English.
  std::stable_sort(guess.found.begin(), guess.found.end(),
                   [](const Detection& a, const Detection& b) { return a.confidence > b.confidence; });
  return guess;
}

std::vector<Detection> Detector::Candidates(std::string_view text) const { return Run(text).found; }

std::optional<Detection> Detector::Detect(std::string_view text) const {
  Guess guess = Run(text);
  if (!guess.reliable || guess.found.empty()) return std::nullopt;
  double second = guess.found.size() > 1 ? guess.found[1].confidence : 0.0;
  // A lone candidate is measured against 0. With a distance of 0.25, shares of 0.55 and 0.35 give
  // none, while a gap of exactly 0.25 passes.
  if (guess.found[0].confidence - second < distance_) return std::nullopt;
  return guess.found[0];
}

}  // namespace pelto::langdetect
