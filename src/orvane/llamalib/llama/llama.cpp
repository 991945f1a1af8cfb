/*
 * Forwards typed calls to the llama.cpp functions held in one shared table, after checking handles
 * and turning views into C strings. Loading, context creation, tokenising, decoding and sampling
 * run inside Guarded, so these calls can fail in two ways: by a throw, or by the library's own
 * null or status. The usual path is model, then context and vocabulary, then tokens into a batch,
 * Decode, and a sampler chain or an embedding read. Handles are plain pointers that the caller
 * frees, contexts before the model they came from.
 */
#include "orvane/llamalib/llama/llama.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "orvane/llamalib/internal/functions.h"
#include "orvane/llamalib/internal/guard.h"
#include "orvane/llamalib/loader/loader.h"

namespace pelto::orvane::llamalib::llama {
namespace {

using internal::Guarded;
// A reference and not a copy: functions bound into the table after static initialisation are seen
// through it, where a copy would keep what the table held at start.
const internal::LlamaFunctions& fns = internal::llama_fns;

// Bytes TokenPiece tries first, on the stack; a longer piece costs a second call.
constexpr size_t kPieceBufferSize = 256;

// The error of an existence test in the form the file system reports it.
std::optional<base::Error> MissingFile(const std::string& path) {
  // The error_code overload does not throw. The verdict rests on the code alone, so a parent
  // directory that cannot be searched is reported here too, while a path naming a directory passes
  // and is left to the library.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (!ec) return std::nullopt;
  return base::Error(fmt::format("stat {}: {}", path, ec.message()));
}

}  // namespace

void BackendInit() { fns.llama_backend_init(); }

ModelParams ModelDefaultParams() { return fns.llama_model_default_params(); }

base::Result<Model> ModelLoadFromFile(std::string_view path, const ModelParams& params) {
  // A path holding a zero byte is refused, since the C call would read only the part before it.
  // c_path also keeps the characters alive while the library loads.
  PELTO_ASSIGN_OR_RETURN(std::string c_path, loader::BytePtrFromString(path));
  if (auto missing = MissingFile(c_path)) return base::Fail(*missing);
  PELTO_ASSIGN_OR_RETURN(Model model, Guarded("llama_model_load_from_file", [&] {
                           return fns.llama_model_load_from_file(c_path.c_str(), params);
                         }));
  // Guarded has already turned a throw into an error; this is the library's other way of failing,
  // a null model.
  if (model == nullptr) return base::Fail("failed to load model");
  return model;
}

// The caller's copy of the handle is not cleared and must not be used again. Vocabulary pointers
// from ModelGetVocab end with the model, and its contexts must be freed before it.
base::Status ModelFree(Model model) {
  if (model == nullptr) return base::Fail("invalid model");
  fns.llama_model_free(model);
  return base::Ok();
}

Vocab ModelGetVocab(Model model) { return model != nullptr ? fns.llama_model_get_vocab(model) : nullptr; }

base::Result<std::string> ModelChatTemplate(Model model, std::string_view name) {
  if (model == nullptr) return std::string();
  // A name holding a zero byte matches no template, so it is answered like an absent one and not
  // with an error.
  auto c_name = loader::BytePtrFromString(name);
  if (!c_name) return std::string();
  return Guarded("llama_model_chat_template", [&] {
    // The C function reads null, not an empty string, as the request for the default template.
    return loader::BytePtrToString(fns.llama_model_chat_template(model, name.empty() ? nullptr : c_name->c_str()));
  });
}

bool ModelHasEncoder(Model model) { return model != nullptr && fns.llama_model_has_encoder(model); }

Token ModelDecoderStartToken(Model model) {
  return model != nullptr ? fns.llama_model_decoder_start_token(model) : -1;
}

int32_t ModelNEmbd(Model model) { return fns.llama_model_n_embd(model); }

int32_t ModelNEmbdOut(Model model) { return fns.llama_model_n_embd_out(model); }

int32_t ModelNClsOut(Model model) { return static_cast<int32_t>(fns.llama_model_n_cls_out(model)); }

int32_t ModelNCtxTrain(Model model) { return model != nullptr ? fns.llama_model_n_ctx_train(model) : 0; }

int32_t ModelNLayer(Model model) { return model != nullptr ? fns.llama_model_n_layer(model) : 0; }

int32_t ModelNHead(Model model) { return model != nullptr ? fns.llama_model_n_head(model) : 0; }

int32_t ModelNHeadKv(Model model) { return model != nullptr ? fns.llama_model_n_head_kv(model) : 0; }

uint32_t NCtx(Context ctx) { return ctx != nullptr ? fns.llama_n_ctx(ctx) : 0; }

int32_t NThreads(Context ctx) { return ctx != nullptr ? fns.llama_n_threads(ctx) : 0; }

int32_t NThreadsBatch(Context ctx) { return ctx != nullptr ? fns.llama_n_threads_batch(ctx) : 0; }

ContextParams ContextDefaultParams() { return fns.llama_context_default_params(); }

// The model must outlive the context. A null answer, as for more sequences than the library
// supports, is an error here, so a successful result holds a usable context.
base::Result<Context> InitFromModel(Model model, const ContextParams& params) {
  if (model == nullptr) return base::Fail("invalid model");
  PELTO_ASSIGN_OR_RETURN(Context context,
                         Guarded("llama_init_from_model", [&] { return fns.llama_init_from_model(model, params); }));
  if (context == nullptr) return base::Fail("failed to initialize model");
  return context;
}

void Free(Context context) {
  if (context != nullptr) fns.llama_free(context);
}

uint32_t NBatch(Context context) { return context != nullptr ? fns.llama_n_batch(context) : 0; }

uint32_t NUbatch(Context context) { return context != nullptr ? fns.llama_n_ubatch(context) : 0; }

enum llama_pooling_type PoolingType(Context context) {
  return context != nullptr ? fns.llama_pooling_type(context) : LLAMA_POOLING_TYPE_NONE;
}

Memory GetMemory(Context context) { return context != nullptr ? fns.llama_get_memory(context) : nullptr; }

// With `data` true the buffers are wiped along with the bookkeeping; with false only the record of
// which positions are held is cleared.
void MemoryClear(Memory memory, bool data) {
  if (memory != nullptr) fns.llama_memory_clear(memory, data);
}

Batch BatchGetOne(std::span<Token> tokens) {
  if (tokens.empty()) return Batch{};
  // The batch carries no positions, so the library numbers the tokens on from the end of sequence
  // 0: after a 4-token prompt at 0 to 3, a one-token batch lands at 4. A new text therefore needs
  // MemoryClear first.
  return fns.llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
}

base::Result<int32_t> Encode(Context context, const Batch& batch) {
  if (context == nullptr) return base::Fail("invalid context");
  return Guarded("llama_encode", [&] { return fns.llama_encode(context, batch); });
}

// Success of the result only means that the call returned. A non-zero status inside it still means
// that the batch was not processed normally, so callers check both.
base::Result<int32_t> Decode(Context context, const Batch& batch) {
  if (context == nullptr) return base::Fail("invalid context");
  return Guarded("llama_decode", [&] { return fns.llama_decode(context, batch); });
}

base::Result<std::span<const float>> GetEmbeddingsSeq(Context context, SeqId seq, int32_t count) {
  if (context == nullptr) return base::Fail("invalid context");
  PELTO_ASSIGN_OR_RETURN(const float* values, Guarded("llama_get_embeddings_seq", [&] {
                           return fns.llama_get_embeddings_seq(context, seq);
                         }));
  // The library returns a bare pointer without a length, so `count` must not exceed the real
  // width: ModelNEmbdOut for pooled vectors, ModelNClsOut under rank pooling.
  if (values == nullptr || count <= 0) return std::span<const float>();
  return std::span<const float>(values, static_cast<size_t>(count));
}

Token VocabBOS(Vocab vocab) { return vocab != nullptr ? fns.llama_vocab_bos(vocab) : -1; }

bool VocabIsEOG(Vocab vocab, Token token) { return vocab != nullptr && fns.llama_vocab_is_eog(vocab, token); }

base::Result<std::vector<Token>> Tokenize(Vocab vocab, std::string_view text, bool add_special, bool parse_special) {
  if (vocab == nullptr || text.find('\0') != std::string_view::npos) return std::vector<Token>();
  return Guarded("llama_tokenize", [&] {
    // The library takes the length with the text, so the view needs no terminated copy.
    const auto length = static_cast<int32_t>(text.size());
    // With no room for output the library answers minus the count. "hello world" with its two
    // special tokens gives -4, so four tokens are allocated and the second pass fills them.
    const int32_t needed = fns.llama_tokenize(vocab, text.data(), length, nullptr, 0, add_special, parse_special);
    // Zero means no tokens. INT32_MIN is the library's overflow answer and must be caught before
    // the negation below, which cannot represent its opposite.
    if (needed >= 0 || needed == INT32_MIN) return std::vector<Token>();
    std::vector<Token> tokens(static_cast<size_t>(-needed));
    fns.llama_tokenize(vocab, text.data(), length, tokens.data(), -needed, add_special, parse_special);
    return tokens;
  });
}

base::Result<int32_t> TokenToPiece(Vocab vocab, Token token, std::span<char> buffer, int32_t lstrip, bool special) {
  if (vocab == nullptr) return 0;
  return Guarded("llama_token_to_piece", [&] {
    return fns.llama_token_to_piece(vocab, token, buffer.data(), static_cast<int32_t>(buffer.size()), lstrip, special);
  });
}

base::Result<std::string> TokenPiece(Vocab vocab, Token token) {
  std::array<char, kPieceBufferSize> buffer;
  PELTO_ASSIGN_OR_RETURN(const int32_t n, TokenToPiece(vocab, token, buffer, 0, false));
  // The buffer starts uninitialised and the piece has no terminator, so only the first n bytes are
  // read.
  if (n >= 0) return std::string(buffer.data(), static_cast<size_t>(n));
  // A 300-byte piece gives n = -300, so 300 bytes are allocated and the second call returns 300.
  std::string large(static_cast<size_t>(-n), '\0');
  PELTO_ASSIGN_OR_RETURN(const int32_t m, TokenToPiece(vocab, token, large, 0, false));
  // A negative count would become a huge size in the cast; it is raised to 0 and gives an empty
  // text.
  large.resize(static_cast<size_t>(std::max(m, 0)));
  return large;
}

ChatMessage NewChatMessage(std::string_view role, std::string_view content) {
  ChatMessage message;
  // A zero byte would silently cut the text when it is passed as a C string, so the message stays
  // empty and invalid instead.
  if (role.find('\0') != std::string_view::npos || content.find('\0') != std::string_view::npos) return message;
  message.role_ = role;
  message.content_ = content;
  message.valid_ = true;
  return message;
}

base::Result<int32_t> ChatApplyTemplate(std::string_view tmpl, std::span<const ChatMessage> messages,
                                        bool add_assistant, std::span<char> buffer) {
  auto c_tmpl = loader::BytePtrFromString(tmpl);
  if (!c_tmpl || messages.empty()) return 0;
  std::vector<llama_chat_message> raw;
  raw.reserve(messages.size());
  for (const auto& m : messages) {
    if (!m.valid()) return 0;
    // Only pointers are stored; the texts stay in `messages`, which must not change until the call
    // returns.
    raw.push_back(llama_chat_message{.role = m.role().c_str(), .content = m.content().c_str()});
  }
  return Guarded("llama_chat_apply_template", [&] {
    return fns.llama_chat_apply_template(c_tmpl->c_str(), raw.data(), raw.size(), add_assistant, buffer.data(),
                                         static_cast<int32_t>(buffer.size()));
  });
}

SamplerChainParams SamplerChainDefaultParams() { return fns.llama_sampler_chain_default_params(); }

Sampler SamplerChainInit(SamplerChainParams params) { return fns.llama_sampler_chain_init(params); }

void SamplerChainAdd(Sampler chain, Sampler sampler) {
  // Samplers run in the order they are added, so the one that picks the token goes last. If the
  // chain is null, the sampler is not taken and stays the caller's to free.
  if (chain != nullptr && sampler != nullptr) fns.llama_sampler_chain_add(chain, sampler);
}

Sampler SamplerInitTopK(int32_t k) { return fns.llama_sampler_init_top_k(k); }
Sampler SamplerInitTopP(float p, uint32_t min_keep) { return fns.llama_sampler_init_top_p(p, min_keep); }
Sampler SamplerInitTempExt(float temperature, float delta, float exponent) {
  return fns.llama_sampler_init_temp_ext(temperature, delta, exponent);
}
Sampler SamplerInitDist(uint32_t seed) { return fns.llama_sampler_init_dist(seed); }

base::Result<Token> SamplerSample(Sampler sampler, Context context, int32_t index) {
  if (sampler == nullptr || context == nullptr) return -1;
  // The library also accepts the token it picks, so calling SamplerAccept for the same token would
  // count it twice. Index -1 means the last output of the latest decode.
  return Guarded("llama_sampler_sample", [&] { return fns.llama_sampler_sample(sampler, context, index); });
}

void SamplerAccept(Sampler sampler, Token token) {
  if (sampler != nullptr) fns.llama_sampler_accept(sampler, token);
}

void SamplerReset(Sampler sampler) {
  if (sampler != nullptr) fns.llama_sampler_reset(sampler);
}

void SamplerFree(Sampler sampler) {
  if (sampler != nullptr) fns.llama_sampler_free(sampler);
}

}  // namespace pelto::orvane::llamalib::llama
