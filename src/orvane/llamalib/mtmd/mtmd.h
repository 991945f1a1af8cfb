// The llama.cpp multimodal library (libmtmd), through which the vision slot turns an image
// and a prompt into input for a vision-language model.
//
// Load opens libmtmd.so from the runtime's library folder and resolves its bound
// functions the way loader::Load does for the llama libraries; it runs once, after those.
// Until a Load has succeeded every operation answers as for a null handle (an error, a
// null handle or its sentinel) and calls nothing. HelperEvalChunks runs one at a time in
// the whole process; the other operations take no lock (their callers hold the vision
// slot's lock). Every context, bitmap and chunk list belongs to its caller.
#pragma once

#include <mtmd-helper.h>
#include <mtmd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "orvane/llamalib/llama/llama.h"

namespace pelto::orvane::llamalib::mtmd {

using Context = mtmd_context*;
using Bitmap = mtmd_bitmap*;
using InputChunks = mtmd_input_chunks*;
using ContextParams = mtmd_context_params;

// The text half of a tokenisation; owns its copy of the text, which must outlive the
// Tokenize call that uses it.
class InputText {
 public:
  mtmd_input_text raw() const;

 private:
  friend InputText NewInputText(std::string_view text, bool add_special, bool parse_special);
  std::string text_;
  bool add_special_ = false;
  bool parse_special_ = false;
};

base::Status Load(std::string_view folder);
bool Loaded();

ContextParams ContextParamsDefault();
// The projector file's existence is tested first (that test's error, no call); "failed to
// initialize mtmd context" when the library gives none.
base::Result<Context> InitFromFile(std::string_view projector_path, llama::Model model, const ContextParams& params);
base::Status Free(Context context);  // "invalid mtmd context handle" for null
bool SupportVision(Context context);  // false for null
std::string DefaultMarker();          // "" when the library has none

InputText NewInputText(std::string_view text, bool add_special, bool parse_special);
// 0 on success; 1 for a null context, without a call; an error of llama::kErrRuntimeFault
// when the library threw (it tokenises the text with the model's vocabulary).
base::Result<int32_t> Tokenize(Context context, InputChunks output, const InputText& text, std::span<const Bitmap> bitmaps);
// 0 on success; -1 for a null context, without a call; an error of llama::kErrRuntimeFault
// when the library threw. `new_n_past` receives the position after the chunks.
base::Result<int32_t> HelperEvalChunks(Context context, llama::Context lctx, InputChunks chunks, llama::Pos n_past,
                         llama::SeqId seq_id, int32_t n_batch, bool logits_last, llama::Pos* new_n_past);

// An image decoded from a file or from the bytes of one; null for a null context, a file
// that does not exist (no call), or an image the library cannot decode (or threw on).
Bitmap BitmapInitFromFile(Context context, std::string_view path);
Bitmap BitmapInitFromBuf(Context context, std::span<const unsigned char> bytes);
void BitmapFree(Bitmap bitmap);  // nothing for null

InputChunks InputChunksInit();
void InputChunksFree(InputChunks chunks);  // nothing for null

}  // namespace pelto::orvane::llamalib::mtmd
