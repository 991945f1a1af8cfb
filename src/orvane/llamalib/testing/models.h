// Test support for code that drives the llama.cpp runtime: the runtime folder a test
// loads from, and tiny GGUF models written on the spot (nothing binary is committed).
//
// Models are described by a small record and written to a file; the writers use the
// runtime's own GGUF functions (libggml-base is linked into whatever uses this library).
//
//   testkit::TempDir dir;
//   ASSERT_TRUE(testing::LinkRuntime(dir / "lib"));
//   ASSERT_TRUE(testing::WriteScriptedChatModel(dir / "chat.gguf", {.script = {" Hello", " world"}}));
//
// A scripted chat model answers every prompt with exactly its script, token by token,
// then its end-of-generation token: its embeddings are one-hot, its single block is all
// zeros (so each position sees only its own token) and its output matrix maps each token
// to one certain successor. Every other token leads to the first piece of the script, so
// any prompt starts it, whatever sampler settings are used. Pieces must be distinct
// (each is a token of its own); a leading space is written as SentencePiece's "▁" and
// read back as a space.
//
// A BERT embedder is a small encoder with the bge vocabulary from the llama.cpp source
// tree and deterministic pseudo-random weights: real tokenisation, real pooling, vectors
// that differ from text to text. `vocab_size` above the file's own pads the vocabulary
// with unused tokens, to reach a realistic parameter count for benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelto::orvane::llamalib::testing {

// The folder holding the pinned runtime's shared libraries (set up by scripts/setup).
std::filesystem::path RuntimeLibraryDir();

// Makes `folder` (created when missing) a runtime library folder: the names the loader
// opens (libggml.so, libggml-base.so, libllama.so) and the cpu back ends, as symbolic
// links to the pinned libraries. Links, never copies: a second copy of ggml would be a
// second back-end registry.
base::Status LinkRuntime(const std::filesystem::path& folder);

enum class Pooling : uint32_t { kNone = 0, kMean = 1, kCls = 2 };

struct ScriptedChatModel {
  std::vector<std::string> script{};  // the answer, one piece per token
  std::string chat_template{};        // stored as the model's template when not empty
  // Pieces (by index) after which the answer ends instead of going on with the next one,
  // so that one model holds several answers: the first for any prompt, each later one for
  // a prompt that ends in the piece in front of it.
  std::vector<size_t> ends_after{};
  // Pieces (by index) that a prompt names whole, as it names special tokens: a template
  // that ends its prompt with one chooses the answer that follows it.
  std::vector<size_t> named_in_prompts{};
  uint32_t context_length = 2048;
  // Pooling other than kNone makes it also a decoder-only (causal) embedding model.
  Pooling pooling = Pooling::kNone;
  // Size, for benchmarks that need the work of a real model: the blocks stay all zeros,
  // so the answer is the same. `width` 0 gives one dimension per token; a wider
  // vocabulary than that (`vocab_size` pads it with unused tokens) shares the unknown
  // token's dimension among the tokens past the width, which must still cover the script.
  uint32_t width = 0;
  uint32_t layers = 1;
  uint32_t heads = 1;
  uint32_t feed_forward = 2;
  uint32_t vocab_size = 0;
};
base::Status WriteScriptedChatModel(const std::filesystem::path& file, const ScriptedChatModel& model);

// Token id of script piece i in a model written from `model`.
int32_t ScriptedTokenId(const ScriptedChatModel& model, size_t i);

// Damages a scripted model's file by one byte: its byte token for `byte` ("<0x7A>" for
// 'z') is renamed in lower case, so the vocabulary lacks it. The model still loads, but
// tokenising a text that needs that byte makes the runtime throw std::out_of_range from
// inside llama_tokenize.
base::Status DropByteToken(const std::filesystem::path& file, unsigned char byte);

struct BertEmbedder {
  uint32_t width = 32;
  uint32_t layers = 1;
  uint32_t heads = 2;
  uint32_t feed_forward = 64;
  uint32_t context_length = 512;  // the model's training context
  uint32_t vocab_size = 0;        // 0: the vocabulary file's own (30522)
  Pooling pooling = Pooling::kMean;
  uint32_t seed = 1;
  float weight_scale = 1.0f;  // 0 makes every vector it computes all zeros
};
base::Status WriteBertEmbedder(const std::filesystem::path& file, const BertEmbedder& model);

}  // namespace pelto::orvane::llamalib::testing

struct llama_context;

namespace pelto::orvane::llamalib::testing {

// Links the pinned runtime into a folder that lives as long as the process, loads it and
// starts its backend, once per process; later calls return the first outcome. The
// libraries' own log output is cut down to errors.
base::Status LoadRuntimeOnce();
// The folder LoadRuntimeOnce loaded from.
std::filesystem::path LoadedRuntimeFolder();

// The last position sequence 0 holds in the context's memory, -1 when empty: how far the
// last generation on the context decoded.
int32_t LastDecodedPosition(llama_context* context);

}  // namespace pelto::orvane::llamalib::testing
