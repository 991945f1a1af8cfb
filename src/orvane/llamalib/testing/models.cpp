/*
 * Builds small GGUF models in memory and links the runtime's libraries into a folder. Both model
 * writers check their record first, then put metadata into a Writer's gguf context and weights
 * into its buffers, and write the file as their last step. Weights start as zeros, and both
 * writers lean on that for the tensors they leave alone. The scripted model's answer lives in its
 * output matrix, while the BERT model's weights come from a seeded generator. The byte-dropping
 * function works on a finished file and changes it in place.
 */
#include "orvane/llamalib/testing/models.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

namespace pelto::orvane::llamalib::testing {
namespace fs = std::filesystem;
namespace {

// Scripted model vocabulary: unknown, begin and end first, the script after.
constexpr int32_t kUnknown = 0;
constexpr int32_t kBos = 1;
constexpr int32_t kEos = 2;
constexpr int32_t kFirstPiece = 3;

struct GgufFree {
  void operator()(gguf_context* g) const { gguf_free(g); }
};
struct GgmlFree {
  void operator()(ggml_context* g) const { ggml_free(g); }
};
using Gguf = std::unique_ptr<gguf_context, GgufFree>;
using Ggml = std::unique_ptr<ggml_context, GgmlFree>;

// Tensors are declared in a metadata-only context and point at buffers this object
// keeps until the file is written.
class Writer {
 public:
  // With no_alloc the pool holds tensor headers only, and it does not grow: `tensors` must be at
  // least the number of Add calls that follow.
  explicit Writer(size_t tensors)
      : gguf_(gguf_init_empty()),
        ggml_(ggml_init({.mem_size = (tensors + 1) * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true})) {}

  gguf_context* gguf() { return gguf_.get(); }

  // A float tensor of ne0 x ne1 (ne1 = 1 for a vector), zero-filled; returns its data.
  std::vector<float>& Add(const std::string& name, int64_t ne0, int64_t ne1 = 1) {
    // ggml names the row length first, so the element at row r and column c is data[r * ne0 + c].
    ggml_tensor* t = ne1 == 1 ? ggml_new_tensor_1d(ggml_.get(), GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(ggml_.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf_.get(), t);
    // Each vector sits in its own allocation, so the returned reference stays valid when buffers_
    // grows. Callers may change the values but must not resize the vector, because gguf keeps the
    // raw pointer to its floats.
    auto& data = *buffers_.emplace_back(std::make_unique<std::vector<float>>(static_cast<size_t>(ne0 * ne1)));
    gguf_set_tensor_data(gguf_.get(), name.c_str(), data.data());
    return data;
  }

  base::Status Write(const fs::path& file) {
    std::error_code ec;
    // An error here is not reported on its own: without the folder the file cannot be opened, and
    // the write below fails.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    if (!gguf_write_to_file(gguf_.get(), file.c_str(), false)) {
      return base::Fail(fmt::format("failed to write model {}", file.string()));
    }
    return base::Ok();
  }

 private:
  Gguf gguf_;
  Ggml ggml_;
  std::vector<std::unique_ptr<std::vector<float>>> buffers_;
};

// Deterministic weights, small enough to keep activations tame.
class Random {
 public:
  // The product is computed in 32 bits and wraps before it is widened, so the state starts below
  // 2^32. Seed 0 still gives a usable state, 1.
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  float Next(float scale) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top 24 bits, which a float holds exactly, and maps them to [-scale, scale). The
    // value 0x800000 gives 0.5, then 1.0 - 1.0 = 0.
    return (static_cast<float>((state_ >> 40) & 0xFFFFFF) / 16777216.0f * 2.0f - 1.0f) * scale;
  }
  void Fill(std::vector<float>& v, float scale) {
    for (auto& x : v) x = Next(scale);
  }

 private:
  uint64_t state_;
};

// Every space is replaced, not only a leading one, by the three UTF-8 bytes of U+2581. Other bytes
// pass through, so multi-byte characters stay whole.
std::string SentencePiece(const std::string& piece) {
  std::string out;
  for (char c : piece) {
    if (c == ' ') {
      out += "\xE2\x96\x81";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

fs::path RuntimeLibraryDir() { return PELTO_LLAMA_LIB_DIR; }

base::Status LinkRuntime(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
  const fs::path lib = RuntimeLibraryDir();
  std::vector<std::pair<std::string, std::string>> links = {
      {"libggml.so", "libggml.v0.9.0.so"}, {"libggml-base.so", "libggml-base.so"}, {"libllama.so", "libllama.v0.9.0.so"}};
  // If the folder cannot be opened the loop is skipped, and the check of ec after it tells that
  // case from a folder without cpu back ends.
  for (const auto& entry : fs::directory_iterator(lib, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("libggml-cpu-")) links.emplace_back(name, name);
  }
  if (ec) return base::Fail(fmt::format("read {}: {}", lib.string(), ec.message()));
  for (const auto& [name, target] : links) {
    // create_symlink fails on a name that exists, so the old link goes first and a second call on
    // the same folder works. The error of the removal needs no check: a name still in the way
    // makes the next call fail.
    fs::remove(folder / name, ec);
    fs::create_symlink(lib / target, folder / name, ec);
    if (ec) return base::Fail(fmt::format("link {}: {}", (folder / name).string(), ec.message()));
  }
  return base::Ok();
}

// Follows the token order of WriteScriptedChatModel: piece 2 has id 3 + 2 = 5. The index is not
// checked against the script's length.
int32_t ScriptedTokenId(const ScriptedChatModel&, size_t i) { return kFirstPiece + static_cast<int32_t>(i); }

base::Status DropByteToken(const fs::path& file, unsigned char byte) {
  const std::string name = fmt::format("<0x{:02X}>", byte);
  // In "<0x7A>" index 4 is the second hex digit. Only A to F can change case, so 0x7A is accepted
  // and 0x41 is refused. Changing case keeps the length, so no offset in the file moves.
  if (!std::isalpha(static_cast<unsigned char>(name[4]))) {
    return base::Fail(fmt::format("byte token {}: its last digit has no lower case", name));
  }
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
  // GGUF stores the names as plain bytes, so a text search finds the token. A second call for the
  // same byte finds nothing and fails.
  const size_t at = bytes.find(name);
  if (!io || at == std::string::npos) return base::Fail(fmt::format("{} holds no token {}", file.string(), name));
  io.clear();
  // A file stream must be repositioned between reading and writing, so this seek is needed for
  // more than the offset.
  io.seekp(static_cast<std::streamoff>(at + 4));
  io.put(static_cast<char>(std::tolower(static_cast<unsigned char>(name[4]))));
  if (!io.flush()) return base::Fail(fmt::format("failed to write {}", file.string()));
  return base::Ok();
}

base::Status WriteScriptedChatModel(const fs::path& file, const ScriptedChatModel& model) {
  if (model.script.empty()) return base::Fail("scripted model: empty script");
  std::set<std::string> seen;
  for (const auto& piece : model.script) {
    // Two tokens with the same text could not be told apart when a prompt's text is turned into
    // ids.
    if (piece.empty() || !seen.insert(piece).second) {
      return base::Fail(fmt::format("scripted model: piece {:?} is empty or repeated", piece));
    }
  }
  // A token's index here is its id, so these three must match kUnknown, kBos and kEos, and the
  // script must come straight after them for kFirstPiece to hold.
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  for (const auto& piece : model.script) tokens.push_back(SentencePiece(piece));
  // Byte tokens, which the tokenizer falls back to for text the pieces do not cover.
  for (int b = 0; b < 256; ++b) tokens.push_back(fmt::format("<0x{:02X}>", b));
  while (tokens.size() < model.vocab_size) tokens.push_back(fmt::format("<unused-{}>", tokens.size()));
  if (tokens.size() % 2 != 0) tokens.push_back("<pad>");  // rotary embeddings need an even width
  // Two script pieces give 3 + 2 + 256 = 261 tokens, and the pad makes it 262. With width 0 that
  // is the embedding size too.
  const auto n_vocab = static_cast<int64_t>(tokens.size());
  const auto n_script = static_cast<int32_t>(model.script.size());
  // One-hot: a dimension per token, or per token below the width.
  const int64_t n_embd = model.width == 0 ? n_vocab : model.width;
  // Two pieces need a width of at least 3 + 2 + 1 = 6. The test for zero heads stands before the
  // remainder, which would otherwise divide by zero.
  if (n_embd < kFirstPiece + n_script + 1 || n_embd % 2 != 0 || model.heads == 0 || n_embd % model.heads != 0) {
    return base::Fail("scripted model: the width must be even, hold the script and divide into the heads");
  }
  const int64_t n_ff = model.feed_forward;
  const int64_t n_head = model.heads;
  // With width 64, token 63 keeps dimension 63 and token 64 falls back to dimension 0. Such tokens
  // therefore act like the unknown token and lead to the first piece.
  auto dim_of = [n_embd](int64_t token) { return token < n_embd ? token : kUnknown; };

  // Each block adds nine tensors and three more stand outside the blocks, so the 8 leaves room to
  // spare. A tenth tensor per block needs the 9 raised.
  Writer w(8 + 9 * static_cast<size_t>(model.layers));
  gguf_context* g = w.gguf();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "scripted");
  gguf_set_val_u32(g, "llama.context_length", model.context_length);
  gguf_set_val_u32(g, "llama.embedding_length", static_cast<uint32_t>(n_embd));
  gguf_set_val_u32(g, "llama.block_count", model.layers);
  gguf_set_val_u32(g, "llama.feed_forward_length", static_cast<uint32_t>(n_ff));
  gguf_set_val_u32(g, "llama.attention.head_count", static_cast<uint32_t>(n_head));
  // As many key/value heads as query heads, which is why the q, k and v matrices below are all
  // square.
  gguf_set_val_u32(g, "llama.attention.head_count_kv", static_cast<uint32_t>(n_head));
  gguf_set_val_u32(g, "llama.rope.dimension_count", static_cast<uint32_t>(n_embd / n_head));
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  std::vector<const char*> texts;
  std::vector<float> scores;
  std::vector<int32_t> types;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // These pointers refer to the strings in `tokens`, which must not change until the array has
    // been stored.
    texts.push_back(tokens[i].c_str());
    // The tokenizer prefers the merge with the higher score. Scores fall with the id (-3 for the
    // first piece, -4 for the second), so script pieces rank above the byte tokens.
    scores.push_back(-static_cast<float>(i));
    int32_t type = 1;  // normal
    if (i == kUnknown) type = 2;
    if (i == kBos || i == kEos || tokens[i] == "<pad>") type = 3;  // control
    if (tokens[i].starts_with("<0x")) type = 6;                      // byte
    if (tokens[i].starts_with("<unused-")) type = 5;                 // unused
    const size_t first = kFirstPiece;
    // Later tests overwrite earlier ones, so a piece named in prompts ends up as type 4 whatever
    // its text looks like. The lower bound is tested first because i - first would wrap below it.
    if (i >= first && i < first + model.script.size() && std::ranges::count(model.named_in_prompts, i - first) > 0) {
      type = 4;  // user-defined: matched whole in a prompt's text
    }
    types.push_back(type);
  }
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", kUnknown);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kBos);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
  gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
  if (model.pooling != Pooling::kNone) gguf_set_val_u32(g, "llama.pooling_type", static_cast<uint32_t>(model.pooling));
  if (!model.chat_template.empty()) gguf_set_val_str(g, "tokenizer.chat_template", model.chat_template.c_str());

  auto& embd = w.Add("token_embd.weight", n_embd, n_vocab);
  // Row t is the embedding of token t: a single 1 in its own dimension, or in the shared one past
  // the width.
  for (int64_t t = 0; t < n_vocab; ++t) embd[t * n_embd + dim_of(t)] = 1.0f;
  auto& norm = w.Add("output_norm.weight", n_embd);
  std::fill(norm.begin(), norm.end(), 1.0f);
  // Row v of the output matrix scores token v; column t is the (normalised) input token.
  auto& out = w.Add("output.weight", n_embd, n_vocab);
  // A column exists per dimension and means something only if a token owns it, hence the smaller
  // of the two sizes.
  for (int64_t t = 0; t < std::min(n_vocab, n_embd); ++t) {
    int32_t next = kFirstPiece;
    if (t >= kFirstPiece && t < kFirstPiece + n_script) {
      const bool ends = std::ranges::count(model.ends_after, static_cast<size_t>(t - kFirstPiece)) > 0;
      // Three pieces with ends_after {0}: column 3 leads to the end token 2, column 4 to 5, and
      // column 5 to 2 because it is the last piece.
      next = !ends && t + 1 < kFirstPiece + n_script ? t + 1 : kEos;
    }
    // RMS normalisation turns the one-hot 1 into about the square root of the width. At width 262
    // the successor scores about 30 * 16.2 = 485 and every other token 0, so sampling has one real
    // candidate.
    out[next * n_embd + t] = 30.0f;
  }
  // Blocks that contribute nothing: the residual stream stays the token's one-hot row.
  for (uint32_t l = 0; l < model.layers; ++l) {
    auto name = [l](const char* t) { return fmt::format("blk.{}.{}", l, t); };
    w.Add(name("attn_norm.weight"), n_embd);
    w.Add(name("attn_q.weight"), n_embd, n_embd);
    w.Add(name("attn_k.weight"), n_embd, n_embd);
    w.Add(name("attn_v.weight"), n_embd, n_embd);
    w.Add(name("attn_output.weight"), n_embd, n_embd);
    w.Add(name("ffn_norm.weight"), n_embd);
    w.Add(name("ffn_gate.weight"), n_embd, n_ff);
    w.Add(name("ffn_up.weight"), n_embd, n_ff);
    w.Add(name("ffn_down.weight"), n_ff, n_embd);
  }
  return w.Write(file);
}

base::Status WriteBertEmbedder(const fs::path& file, const BertEmbedder& model) {
  // Width 0 needs its own test, since 0 % heads is 0 and would pass the last one.
  if (model.width == 0 || model.heads == 0 || model.width % model.heads != 0) {
    return base::Fail("bert model: width must be a non-zero multiple of heads");
  }
  const std::string vocab_file = PELTO_LLAMA_BERT_VOCAB;
  // Reads the metadata only; no tensor data is loaded.
  Gguf vocab(gguf_init_from_file(vocab_file.c_str(), {.no_alloc = true, .ctx = nullptr}));
  if (!vocab) return base::Fail(fmt::format("bert model: cannot read {}", vocab_file));

  // Five tensors stand outside the blocks and each block adds sixteen.
  Writer w(8 + 16 * static_cast<size_t>(model.layers));
  gguf_context* g = w.gguf();
  // Copies the vocabulary file's keys, the tokenizer's included. It must come before the other
  // settings, which replace keys of the same name.
  gguf_set_kv(g, vocab.get());
  const int64_t tokens_key = gguf_find_key(g, "tokenizer.ggml.tokens");
  const auto file_vocab = static_cast<uint32_t>(gguf_get_arr_n(g, tokens_key));
  // A vocab_size below the file's own count changes nothing. With 30522 in the file, 50000 adds
  // 19478 names, from "[unused-30522]" on.
  const uint32_t n_vocab = std::max(file_vocab, model.vocab_size);
  if (n_vocab > file_vocab) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n_vocab; ++i) {
      names.push_back(i < file_vocab ? gguf_get_arr_str(g, tokens_key, i) : fmt::format("[unused-{}]", i));
    }
    // The pointers are taken only once `names` is complete: growing it can move short strings and
    // leave earlier pointers dangling.
    std::vector<const char*> texts;
    for (const auto& n : names) texts.push_back(n.c_str());
    const auto* old_types = static_cast<const int32_t*>(gguf_get_arr_data(g, gguf_find_key(g, "tokenizer.ggml.token_type")));
    // old_types points into g, so its values are copied before the arrays are stored again.
    // tokens_key, too, is good only until then.
    std::vector<int32_t> types(old_types, old_types + file_vocab);
    types.resize(n_vocab, 5);  // unused
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  }
  gguf_set_val_str(g, "general.name", "tiny-bert");
  gguf_set_val_u32(g, "general.file_type", 0);
  gguf_set_val_u32(g, "bert.context_length", model.context_length);
  gguf_set_val_u32(g, "bert.embedding_length", model.width);
  gguf_set_val_u32(g, "bert.block_count", model.layers);
  gguf_set_val_u32(g, "bert.feed_forward_length", model.feed_forward);
  gguf_set_val_u32(g, "bert.attention.head_count", model.heads);
  gguf_set_val_u32(g, "bert.pooling_type", static_cast<uint32_t>(model.pooling));

  const int64_t n = model.width;
  const int64_t ff = model.feed_forward;
  Random rnd(model.seed);
  const float k = model.weight_scale;
  auto ones = [](std::vector<float>& v) { std::fill(v.begin(), v.end(), 1.0f); };
  // Each Fill goes on from the generator's last state, so adding, removing or moving one changes
  // all weights after it for the same seed. Token embeddings get 25 times the scale of the type
  // and position ones, so the text outweighs the position.
  rnd.Fill(w.Add("token_embd.weight", n, n_vocab), 0.5f * k);
  rnd.Fill(w.Add("token_types.weight", n, 2), 0.02f * k);
  rnd.Fill(w.Add("position_embd.weight", n, model.context_length), 0.02f * k);
  ones(w.Add("token_embd_norm.weight", n));
  // Biases stay at zero. With weight_scale 0 the random tensors are zero as well, which gives the
  // all-zero vectors, although the norm weights are 1.
  w.Add("token_embd_norm.bias", n);
  for (uint32_t l = 0; l < model.layers; ++l) {
    auto name = [l](const char* t) { return fmt::format("blk.{}.{}", l, t); };
    // Dividing by the root of the input width keeps sums from growing with the model: 1 / sqrt(32)
    // is about 0.177. ffn_down takes ff inputs, so it uses that width instead, 0.125 for 64.
    const float s = k / std::sqrt(static_cast<float>(n));
    for (const char* t : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      rnd.Fill(w.Add(name(t) + ".weight", n, n), s);
      w.Add(name(t) + ".bias", n);
    }
    ones(w.Add(name("attn_output_norm.weight"), n));
    w.Add(name("attn_output_norm.bias"), n);
    rnd.Fill(w.Add(name("ffn_up.weight"), n, ff), s);
    w.Add(name("ffn_up.bias"), ff);
    rnd.Fill(w.Add(name("ffn_down.weight"), ff, n), k / std::sqrt(static_cast<float>(ff)));
    w.Add(name("ffn_down.bias"), n);
    ones(w.Add(name("layer_output_norm.weight"), n));
    w.Add(name("layer_output_norm.bias"), n);
  }
  return w.Write(file);
}

}  // namespace pelto::orvane::llamalib::testing
