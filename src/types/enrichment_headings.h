// The headings under which image enrichment and video transcription append their text to
// a file's document. The writers and the describe tools that wait for them share these
// texts, so a changed heading cannot leave a reader waiting for the old one.
#pragma once

#include <array>
#include <string_view>

namespace pelto::types {

// A finished image holds one "### <kind>" block whose kind begins with one of these.
// The OCR kinds carry a qualifier after "Tesseract" ("OCR Text (Tesseract + LLM cleanup)").
inline constexpr std::array<std::string_view, 4> kImageEnrichmentMarks = {
    "OCR Text (Tesseract", "Image Description (VL Model)", "Image Description (AI Generated)",
    "Video Description (AI Generated)"};

// Written when transcription starts, then again with the progress under it.
inline constexpr std::string_view kVideoHeading = "### Video Transcription (AI Generated via Whisper)";
// Written once, above the final text, when transcription has finished.
inline constexpr std::string_view kVideoFinalHeading = "### Video Transcription (AI Generated via Whisper + LLM Cleanup)";
inline constexpr std::string_view kTranscribingMarker = "*Transcribing...*";

}  // namespace pelto::types
