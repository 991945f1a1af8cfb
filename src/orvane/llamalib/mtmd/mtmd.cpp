/*
 * Calls the multimodal library through a table of function pointers that Load fills, and answers
 * by itself while that table is not usable. Load clears an atomic flag, resolves the slots and
 * sets the flag last; the wrappers that reach the library test the flag first. Opening a
 * projector, tokenising, evaluating and decoding run inside Guarded, whose error is passed on as a
 * Result or folded into a null bitmap. Handles are raw pointers, so what an Init function returns
 * must go back through its matching free.
 */
#include "orvane/llamalib/mtmd/mtmd.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "orvane/llamalib/internal/functions.h"
#include "orvane/llamalib/internal/guard.h"
#include "orvane/llamalib/loader/loader.h"

namespace pelto::orvane::llamalib::mtmd {
namespace {

using internal::Guarded;
const internal::MtmdFunctions& fns = internal::mtmd_fns;
// True only after a Load that resolved everything: a failed reload leaves it false even if an
// earlier Load had succeeded.
std::atomic<bool> loaded{false};
// The helper's evaluation keeps state of its own that is not safe to share, whatever
// contexts two callers use.
std::mutex eval_mu;

// A decoded file that is a video is not an image: the wrapper's video half is dropped
// with the bitmap.
Bitmap ImageOnly(mtmd_helper_bitmap_wrapper wrapper) {
  // The ordinary image case; the bitmap may itself be null here when nothing could be decoded.
  if (wrapper.video_ctx == nullptr) return wrapper.bitmap;
  fns.mtmd_helper_video_free(wrapper.video_ctx);
  if (wrapper.bitmap != nullptr) fns.mtmd_bitmap_free(wrapper.bitmap);
  return nullptr;
}

}  // namespace

// Borrows the characters of text_ without copying them, so the result is valid only while this
// InputText lives unchanged.
mtmd_input_text InputText::raw() const {
  return mtmd_input_text{
      .text = text_.c_str(), .text_len = text_.size(), .add_special = add_special_, .parse_special = parse_special_};
}

base::Status Load(std::string_view folder) {
  loaded = false;
  PELTO_ASSIGN_OR_RETURN(void* library, loader::LoadLibrary(folder, "mtmd"));
  // One unresolved function fails the whole Load, before the flag is set.
  PELTO_TRY(internal::ResolveSlots(library, internal::MtmdSlots()));
  loaded = true;
  return base::Ok();
}

bool Loaded() { return loaded; }

// Without the library the parameters are all zero, not its defaults.
ContextParams ContextParamsDefault() { return Loaded() ? fns.mtmd_context_params_default() : ContextParams{}; }

base::Result<Context> InitFromFile(std::string_view projector_path, llama::Model model, const ContextParams& params) {
  PELTO_ASSIGN_OR_RETURN(std::string path, loader::BytePtrFromString(projector_path));
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // An absent file also arrives through ec, so the status itself is not needed. This comes before
  // the Loaded test: a missing projector is reported as such even when there is no library.
  if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
  if (!Loaded()) return base::Fail("mtmd library not loaded");
  PELTO_ASSIGN_OR_RETURN(Context context, Guarded("mtmd_init_from_file", [&] {
                           return fns.mtmd_init_from_file(path.c_str(), model, params);
                         }));
  if (context == nullptr) return base::Fail("failed to initialize mtmd context");
  return context;
}

base::Status Free(Context context) {
  if (context == nullptr || !Loaded()) return base::Fail("invalid mtmd context handle");
  fns.mtmd_free(context);
  return base::Ok();
}

bool SupportVision(Context context) { return context != nullptr && Loaded() && fns.mtmd_support_vision(context); }

std::string DefaultMarker() { return Loaded() ? loader::BytePtrToString(fns.mtmd_default_marker()) : ""; }

InputText NewInputText(std::string_view text, bool add_special, bool parse_special) {
  InputText input;
  input.text_ = text;
  input.add_special_ = add_special;
  input.parse_special_ = parse_special;
  return input;
}

base::Result<int32_t> Tokenize(Context context, InputChunks output, const InputText& text,
                               std::span<const Bitmap> bitmaps) {
  // This is a Result that holds a value, so callers must test both for an error and for a non-zero
  // code.
  if (context == nullptr || !Loaded()) return 1;
  const mtmd_input_text raw = text.raw();
  return Guarded("mtmd_tokenize", [&] { return fns.mtmd_tokenize(context, output, &raw, bitmaps.data(), bitmaps.size()); });
}

base::Result<int32_t> HelperEvalChunks(Context context, llama::Context lctx, InputChunks chunks, llama::Pos n_past,
                         llama::SeqId seq_id, int32_t n_batch, bool logits_last, llama::Pos* new_n_past) {
  if (context == nullptr || !Loaded()) return -1;
  // Taken after the handle test, so a null context never waits; held for the whole evaluation.
  std::lock_guard lock(eval_mu);
  return Guarded("mtmd_helper_eval_chunks", [&] {
    return fns.mtmd_helper_eval_chunks(context, lctx, chunks, n_past, seq_id, n_batch, logits_last, new_n_past);
  });
}

Bitmap BitmapInitFromFile(Context context, std::string_view path) {
  if (context == nullptr || !Loaded()) return nullptr;
  auto c_path = loader::BytePtrFromString(path);
  if (!c_path) return nullptr;
  std::error_code ec;
  // The ec overload does not throw; a path that cannot be examined counts as absent.
  if (!std::filesystem::exists(*c_path, ec)) return nullptr;
  auto decoded = Guarded("mtmd_helper_bitmap_init_from_file", [&] {
    return ImageOnly(
        fns.mtmd_helper_bitmap_init_from_file(context, c_path->c_str(), false, fns.mtmd_helper_init_opt_default()));
  });
  // A caught library error and an undecodable image both end as null, so callers cannot tell them
  // apart.
  return decoded.value_or(nullptr);
}

Bitmap BitmapInitFromBuf(Context context, std::span<const unsigned char> bytes) {
  if (context == nullptr || !Loaded()) return nullptr;
  auto decoded = Guarded("mtmd_helper_bitmap_init_from_buf", [&] {
    return ImageOnly(fns.mtmd_helper_bitmap_init_from_buf(context, bytes.data(), bytes.size(), false,
                                                          fns.mtmd_helper_init_opt_default()));
  });
  return decoded.value_or(nullptr);
}

void BitmapFree(Bitmap bitmap) {
  if (bitmap != nullptr && Loaded()) fns.mtmd_bitmap_free(bitmap);
}

InputChunks InputChunksInit() { return Loaded() ? fns.mtmd_input_chunks_init() : nullptr; }

void InputChunksFree(InputChunks chunks) {
  if (chunks != nullptr && Loaded()) fns.mtmd_input_chunks_free(chunks);
}

}  // namespace pelto::orvane::llamalib::mtmd
