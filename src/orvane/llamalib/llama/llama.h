// The llama.cpp operations the local model runtime uses, over the functions Load binds.
//
// Each is a thin layer over one C function: it checks its handles first and answers a
// null one with a sentinel or an error instead of calling, makes the C strings, and turns
// the library's answer into a result. Records and handles are the pinned headers' own
// types. No operation may run before loader::Load has succeeded. The operations keep no
// state and take no lock; calls that share a context or a sampler are serialised by
// their callers.
//
// The library is C++ behind its C face, and a damaged model file makes some of its calls
// throw (a vocabulary missing a byte token throws std::out_of_range from llama_tokenize).
// No exception leaves this layer: every operation that returns a result catches at the
// call and answers with an error that Is(kErrRuntimeFault). The model it came from can no
// longer be trusted; its owner unloads it.
#pragma once

#include <llama.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::orvane::llamalib::llama {

// A call into the runtime threw. The error's text names the call and what was thrown:
// "llama.cpp runtime fault in llama_tokenize: _Map_base::at".
inline constexpr base::Sentinel kErrRuntimeFault{"llama.cpp runtime fault"};

using Token = llama_token;
using Pos = llama_pos;
using SeqId = llama_seq_id;
using Model = llama_model*;
using Context = llama_context*;
using Vocab = const llama_vocab*;
using Sampler = llama_sampler*;
using Memory = llama_memory_t;
using Batch = llama_batch;
using ModelParams = llama_model_params;
using ContextParams = llama_context_params;
using SamplerChainParams = llama_sampler_chain_params;

// One message for ChatApplyTemplate. It owns its texts; a role or content holding a zero
// byte makes an unusable message (valid() false), which the template call refuses.
class ChatMessage {
 public:
  const std::string& role() const { return role_; }
  const std::string& content() const { return content_; }
  bool valid() const { return valid_; }

 private:
  friend ChatMessage NewChatMessage(std::string_view role, std::string_view content);
  std::string role_;
  std::string content_;
  bool valid_ = false;
};

void BackendInit();

ModelParams ModelDefaultParams();
// The path's existence is tested first: a missing file gives that test's error and the
// library is not asked. "failed to load model" when the library gives none.
base::Result<Model> ModelLoadFromFile(std::string_view path, const ModelParams& params);
base::Status ModelFree(Model model);  // "invalid model" for null
Vocab ModelGetVocab(Model model);     // null for null
// The model's template by name; an empty name asks for the default one. "" when the
// model is null or has none.
base::Result<std::string> ModelChatTemplate(Model model, std::string_view name);
bool ModelHasEncoder(Model model);           // false for null
Token ModelDecoderStartToken(Model model);   // -1 for null or none
int32_t ModelNEmbd(Model model);             // needs a loaded model
int32_t ModelNEmbdOut(Model model);          // width of the model's output vectors; needs a loaded model
int32_t ModelNClsOut(Model model);           // classifier outputs (rank pooling); needs a loaded model
int32_t ModelNCtxTrain(Model model);         // 0 for null
// Layers, attention heads and key/value heads, which size the context's cache; 0 for null.
int32_t ModelNLayer(Model model);
int32_t ModelNHead(Model model);
int32_t ModelNHeadKv(Model model);
// Positions a context holds; 0 for null.
uint32_t NCtx(Context ctx);
// Threads a context runs one-token steps on, and batches (a prompt, an embedded text) on;
// 0 for null.
int32_t NThreads(Context ctx);
int32_t NThreadsBatch(Context ctx);

ContextParams ContextDefaultParams();
// "invalid model" for null, "failed to initialize model" when the library gives none.
base::Result<Context> InitFromModel(Model model, const ContextParams& params);
void Free(Context context);  // nothing for null
// The most tokens one Decode accepts, and one Encode; 0 for null.
uint32_t NBatch(Context context);
uint32_t NUbatch(Context context);
// How the context pools token vectors; LLAMA_POOLING_TYPE_NONE for null.
enum llama_pooling_type PoolingType(Context context);

Memory GetMemory(Context context);         // null for null
void MemoryClear(Memory memory, bool data);  // nothing for null

// A single-sequence batch over `tokens`, which must stay unchanged until the decode that
// uses it returns. An empty list gives an all-zero batch without a call.
Batch BatchGetOne(std::span<Token> tokens);
// The library's status (0 is success); "invalid context" for null.
base::Result<int32_t> Encode(Context context, const Batch& batch);
base::Result<int32_t> Decode(Context context, const Batch& batch);
// A view of `count` floats in the library's memory (valid until the next decode on the
// context): the pooled embedding of the sequence. Empty when the library has none;
// "invalid context" for null.
base::Result<std::span<const float>> GetEmbeddingsSeq(Context context, SeqId seq, int32_t count);

Token VocabBOS(Vocab vocab);                  // -1 for null
bool VocabIsEOG(Vocab vocab, Token token);    // false for null
// Two passes: the first asks for the count, the second fills exactly that many. Empty for
// a null vocabulary or a text holding a zero byte (neither reaches the library).
base::Result<std::vector<Token>> Tokenize(Vocab vocab, std::string_view text, bool add_special, bool parse_special);
// Bytes written into `buffer`, or minus the size needed; 0 for a null vocabulary.
base::Result<int32_t> TokenToPiece(Vocab vocab, Token token, std::span<char> buffer, int32_t lstrip, bool special);
// The text of a token whatever its length: a piece longer than the first buffer is
// rendered again at the size the library asked for.
base::Result<std::string> TokenPiece(Vocab vocab, Token token);

ChatMessage NewChatMessage(std::string_view role, std::string_view content);
// The formatted prompt's full length (which may exceed `buffer`), negative when the
// library cannot apply the template; 0 without a call for an empty list, an unusable
// message or a template holding a zero byte.
base::Result<int32_t> ChatApplyTemplate(std::string_view tmpl, std::span<const ChatMessage> messages, bool add_assistant,
                          std::span<char> buffer);

SamplerChainParams SamplerChainDefaultParams();
Sampler SamplerChainInit(SamplerChainParams params);
void SamplerChainAdd(Sampler chain, Sampler sampler);  // nothing when either is null; the chain takes it
Sampler SamplerInitTopK(int32_t k);
Sampler SamplerInitTopP(float p, uint32_t min_keep);
Sampler SamplerInitTempExt(float temperature, float delta, float exponent);
Sampler SamplerInitDist(uint32_t seed);
base::Result<Token> SamplerSample(Sampler sampler, Context context, int32_t index);  // -1 when either is null
void SamplerAccept(Sampler sampler, Token token);                      // nothing for null
void SamplerReset(Sampler sampler);                                    // nothing for null
void SamplerFree(Sampler sampler);  // nothing for null; frees a chain with the samplers it took

}  // namespace pelto::orvane::llamalib::llama
