/*
 * Runs the bindings against the real runtime, with small model files that the suite writes into a
 * temporary directory. One group of tests covers the answers given without the library: null
 * handles, a missing file, zero bytes. The others load a model and check its facts, tokens,
 * templates, generated text or embeddings, then free what they made, contexts before models. The
 * suite shares only the directory and the script, so each test loads its own model and none
 * depends on another's handles.
 */
#include "orvane/llamalib/llama/llama.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>

#include "orvane/llamalib/testing/models.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib::llama {
namespace {

namespace t = llamalib::testing;
using ::testing::StartsWith;

// The models every test here shares, written once.
class LlamaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(t::LoadRuntimeOnce());
    dir_ = new testkit::TempDir("llama-bindings");
    // Kept for the whole suite because tests take their expected template and token ids from it.
    // The model written next as plain.gguf gets no template, which ModelFacts relies on.
    script_ = t::ScriptedChatModel{.script = {" The", " quick", " brown", " fox", "."},
                                   .chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}"};
    ASSERT_TRUE(t::WriteScriptedChatModel(*dir_ / "chat.gguf", script_));
    ASSERT_TRUE(t::WriteScriptedChatModel(*dir_ / "plain.gguf", {.script = {"x"}}));
    ASSERT_TRUE(t::WriteBertEmbedder(*dir_ / "bert.gguf", {}));
    // Differs from bert.gguf only in its pooling, so PooledEmbeddings can run the same steps on
    // both.
    ASSERT_TRUE(t::WriteBertEmbedder(*dir_ / "bert-unpooled.gguf", {.pooling = t::Pooling::kNone}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Cleared so that no dangling pointer is left if the suite is set up again in the same
    // process.
    dir_ = nullptr;
  }
  // Asserted again for each test because a fatal failure in SetUp skips the test's body, so no
  // test calls through functions that were not bound.
  void SetUp() override { ASSERT_TRUE(t::LoadRuntimeOnce()); }

  static Model LoadModel(const std::string& name) {
    auto model = ModelLoadFromFile((*dir_ / name).string(), ModelDefaultParams());
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and null
    // returned; callers stop with ASSERT_NE.
    EXPECT_TRUE(model) << (model ? "" : model.error().message());
    return model.value_or(nullptr);
  }
  static Context NewContext(Model model, bool embeddings) {
    ContextParams params = ContextDefaultParams();
    params.n_ctx = 512;
    params.n_batch = 512;
    // Equal to n_batch, so a whole text fits in one physical batch, as an encoder model such as
    // the BERT ones needs.
    params.n_ubatch = 512;
    params.n_threads = 1;
    params.n_threads_batch = 1;
    params.embeddings = embeddings;
    auto context = InitFromModel(model, params);
    EXPECT_TRUE(context) << (context ? "" : context.error().message());
    // Null after a recorded failure, as in LoadModel, so callers must check it before use.
    return context.value_or(nullptr);
  }

  static inline testkit::TempDir* dir_ = nullptr;
  static inline t::ScriptedChatModel script_;
};

TEST_F(LlamaTest, NullHandlesAnswerWithoutCallingTheLibrary) {
  // Each of these would crash inside the library if it were called.
  EXPECT_TRUE(Tokenize(nullptr, "hello", true, true).value().empty());
  EXPECT_EQ(SamplerSample(nullptr, nullptr, -1), -1);
  EXPECT_EQ(VocabBOS(nullptr), -1);
  EXPECT_FALSE(VocabIsEOG(nullptr, 0));
  EXPECT_EQ(ModelGetVocab(nullptr), nullptr);
  EXPECT_EQ(ModelChatTemplate(nullptr, ""), "");
  EXPECT_FALSE(ModelHasEncoder(nullptr));
  EXPECT_EQ(ModelDecoderStartToken(nullptr), -1);
  EXPECT_EQ(ModelNCtxTrain(nullptr), 0);
  EXPECT_EQ(GetMemory(nullptr), nullptr);
  // The calls without a result have nothing to compare; getting past them is the check.
  MemoryClear(nullptr, true);
  Free(nullptr);
  EXPECT_EQ(NBatch(nullptr), 0u);
  EXPECT_EQ(NUbatch(nullptr), 0u);
  SamplerAccept(nullptr, 1);
  SamplerReset(nullptr);
  SamplerFree(nullptr);
  SamplerChainAdd(nullptr, nullptr);
  std::array<char, 8> buffer{};
  EXPECT_EQ(TokenToPiece(nullptr, 1, buffer, 0, false), 0);

  // Operations that return a status or a result name the bad handle, where the plain getters above
  // give a sentinel. The empty batches below are never read, because the context is checked first.
  EXPECT_EQ(ModelFree(nullptr).error().message(), "invalid model");
  EXPECT_EQ(InitFromModel(nullptr, ContextDefaultParams()).error().message(), "invalid model");
  EXPECT_EQ(Decode(nullptr, Batch{}).error().message(), "invalid context");
  EXPECT_EQ(Encode(nullptr, Batch{}).error().message(), "invalid context");
  EXPECT_EQ(GetEmbeddingsSeq(nullptr, 0, 4).error().message(), "invalid context");
}

TEST_F(LlamaTest, ModelFileMustExistBeforeTheLibraryIsAsked) {
  auto missing = ModelLoadFromFile((*dir_ / "absent.gguf").string(), ModelDefaultParams());
  ASSERT_FALSE(missing);
  // The "stat" text shows that the existence test answered; a null from the library would have
  // read "failed to load model".
  EXPECT_EQ(missing.error().message(), "stat " + (*dir_ / "absent.gguf").string() + ": No such file or directory");

  // A directory of its own keeps the junk file out of the one the suite shares.
  testkit::TempDir other("llama-bad-model");
  { std::ofstream(other / "junk.gguf") << "not a model"; }
  // The stream above was a temporary, closed and flushed at the end of its statement, so the text
  // is on disk. The file exists and passes the stat test, which leaves the refusal to the library.
  auto junk = ModelLoadFromFile((other / "junk.gguf").string(), ModelDefaultParams());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "failed to load model");
}

TEST_F(LlamaTest, ContextTheLibraryCannotMakeIsAnError) {
  Model model = LoadModel("plain.gguf");
  ASSERT_NE(model, nullptr);
  ContextParams params = ContextDefaultParams();
  // 1u << 20 is 1,048,576 sequences.
  params.n_seq_max = 1u << 20;  // far beyond what the library supports
  auto context = InitFromModel(model, params);
  ASSERT_FALSE(context);
  // This text also shows that the library answered null; a throw would have given the runtime
  // fault message.
  EXPECT_EQ(context.error().message(), "failed to initialize model");
  // The failed attempt leaves the model with its owner, who still has to free it.
  EXPECT_TRUE(ModelFree(model));
}

TEST_F(LlamaTest, ModelFacts) {
  Model chat = LoadModel("chat.gguf");
  Model plain = LoadModel("plain.gguf");
  ASSERT_NE(chat, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(ModelChatTemplate(chat, ""), script_.chat_template);
  // An unknown name does not fall back to the default template, although this model has one.
  EXPECT_EQ(ModelChatTemplate(chat, "no-such-name"), "");
  EXPECT_EQ(ModelChatTemplate(plain, ""), "");
  EXPECT_FALSE(ModelHasEncoder(chat));
  // The model is not null, so this -1 is the library's own answer for having no such token.
  EXPECT_EQ(ModelDecoderStartToken(chat), -1);
  EXPECT_EQ(ModelNCtxTrain(chat), 2048);
  Vocab vocab = ModelGetVocab(chat);
  EXPECT_EQ(VocabBOS(vocab), 1);
  EXPECT_TRUE(VocabIsEOG(vocab, 2));
  // The counterpart to the line above: an ordinary word of the script must not end a generation.
  EXPECT_FALSE(VocabIsEOG(vocab, t::ScriptedTokenId(script_, 0)));
  EXPECT_TRUE(ModelFree(chat));
  EXPECT_TRUE(ModelFree(plain));
}

TEST_F(LlamaTest, TokenizeAsksTwiceAndKeepsExactlyTheCount) {
  Model bert = LoadModel("bert.gguf");
  ASSERT_NE(bert, nullptr);
  Vocab vocab = ModelGetVocab(bert);
  auto tokens = Tokenize(vocab, "hello world", true, true).value();
  // [CLS] hello world [SEP] in the bge vocabulary.
  EXPECT_EQ(tokens, (std::vector<Token>{101, 7592, 2088, 102}));
  // The explicit length 11 (5 + 1 + 5) keeps the zero byte inside the view. Without it the literal
  // would end after "hello" and be tokenised as a normal word.
  EXPECT_TRUE(Tokenize(vocab, std::string_view("hello\0world", 11), true, true).value().empty());
  // Without special tokens 101 and 102 drop out, so the first pass asks for two tokens instead of
  // four.
  EXPECT_EQ(Tokenize(vocab, "hello world", false, true), (std::vector<Token>{7592, 2088}));
  EXPECT_TRUE(ModelFree(bert));
}

TEST_F(LlamaTest, TokenToPieceReturnsTheLibrarysCount) {
  Model chat = LoadModel("chat.gguf");
  ASSERT_NE(chat, nullptr);
  Vocab vocab = ModelGetVocab(chat);
  std::array<char, 256> buffer{};
  const Token quick = t::ScriptedTokenId(script_, 1);
  const int32_t n = TokenToPiece(vocab, quick, buffer, 0, false).value();
  // One space and five letters; no terminator is counted.
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(buffer.data(), 6), " quick");
  std::array<char, 2> small{};
  // Six bytes do not fit in two, so the answer is minus the size needed, which TokenPiece uses to
  // size its second buffer.
  EXPECT_EQ(TokenToPiece(vocab, quick, small, 0, false), -6);
  EXPECT_TRUE(ModelFree(chat));
}

// The runtime throws from inside its C functions on a damaged vocabulary: the bindings
// answer with errors, and the process lives.
TEST_F(LlamaTest, WhatTheRuntimeThrowsComesBackAsAnError) {
  // Written as a separate file, because the next step alters it and chat.gguf is shared with other
  // tests.
  ASSERT_TRUE(t::WriteScriptedChatModel(*dir_ / "damaged.gguf", script_));
  ASSERT_TRUE(t::DropByteToken(*dir_ / "damaged.gguf", 'z'));
  Model model = LoadModel("damaged.gguf");
  // Loading still succeeds: the missing byte token shows only when a text needs it.
  ASSERT_NE(model, nullptr);
  Vocab vocab = ModelGetVocab(model);
  EXPECT_TRUE(Tokenize(vocab, "The quick", true, true)) << "texts the damage does not touch still tokenise";

  // This text needs the dropped byte 'z', while "The quick" above does not contain it.
  auto tokens = Tokenize(vocab, "zebra", true, true);
  ASSERT_FALSE(tokens);
  EXPECT_TRUE(tokens.error().Is(kErrRuntimeFault));
  EXPECT_THAT(tokens.error().message(), StartsWith("llama.cpp runtime fault in llama_tokenize: "));

  // A token the vocabulary does not hold.
  std::array<char, 16> buffer{};
  // 1 << 20 is 1,048,576, far past the end of this small vocabulary.
  auto piece = TokenToPiece(vocab, 1 << 20, buffer, 0, false);
  ASSERT_FALSE(piece);
  EXPECT_TRUE(piece.error().Is(kErrRuntimeFault));
  EXPECT_THAT(piece.error().message(), StartsWith("llama.cpp runtime fault in llama_token_to_piece: "));
  // TokenPiece passes on the error of its first call and does not try the larger buffer.
  auto whole = TokenPiece(vocab, 1 << 20);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().Is(kErrRuntimeFault));
  // A token that is present still renders after the faults, since each call is caught separately.
  EXPECT_EQ(TokenPiece(vocab, t::ScriptedTokenId(script_, 1)).value(), " quick");
  EXPECT_TRUE(ModelFree(model));
}

TEST_F(LlamaTest, BatchOverTheCallersTokens) {
  // An empty list is answered with a value-initialised batch, so the count is 0 and the pointers
  // below are null.
  Batch empty = BatchGetOne({});
  EXPECT_EQ(empty.n_tokens, 0);
  EXPECT_EQ(empty.token, nullptr);
  EXPECT_EQ(empty.embd, nullptr);
  EXPECT_EQ(empty.pos, nullptr);
  EXPECT_EQ(empty.n_seq_id, nullptr);
  EXPECT_EQ(empty.seq_id, nullptr);
  EXPECT_EQ(empty.logits, nullptr);

  std::vector<Token> tokens = {5, 6, 7};
  Batch batch = BatchGetOne(tokens);
  EXPECT_EQ(batch.n_tokens, 3);
  // Equal addresses mean that the batch borrows the vector, so resizing or destroying it before
  // the decode would leave the batch dangling.
  EXPECT_EQ(batch.token, tokens.data());  // no copy
}

TEST_F(LlamaTest, ChatTemplate) {
  std::array<char, 256> buffer{};
  EXPECT_EQ(ChatApplyTemplate("chatml", {}, true, buffer), 0);
  // The length 3 keeps the zero byte in the view; from the bare literal only "a" would be taken
  // and the message would be valid.
  const std::array bad = {NewChatMessage("user", std::string_view("a\0b", 3))};
  EXPECT_FALSE(bad[0].valid());
  // Zero, not a negative number: the message was refused before the library was asked.
  EXPECT_EQ(ChatApplyTemplate("chatml", bad, true, buffer), 0);

  const std::array messages = {NewChatMessage("system", "Be brief."), NewChatMessage("user", "Hi")};
  const int32_t n = ChatApplyTemplate("chatml", messages, true, buffer).value();
  // The last line of the expected text, the opened assistant turn, is there because add_assistant
  // is true.
  const std::string expected = "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
  ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::string(buffer.data(), n), expected);
  // A short buffer still learns the full length.
  std::array<char, 8> small{};
  // The same n although only 8 bytes fit, so a caller can allocate n bytes and call again.
  EXPECT_EQ(ChatApplyTemplate("chatml", messages, true, small), n);
  // The result itself succeeds; the refusal is the library's negative number inside it, so callers
  // have to look at the value too.
  EXPECT_LT(ChatApplyTemplate("no template of this name", messages, true, buffer).value(), 0);
}

// The generation loop of the chat slot, with its sampler chain, over a scripted model:
// the answer is the script, token by token, and a cleared memory makes the second
// generation start again at position 0.
TEST_F(LlamaTest, GenerationReproducesTheScriptAfterEachMemoryClear) {
  Model model = LoadModel("chat.gguf");
  ASSERT_NE(model, nullptr);
  Context context = NewContext(model, false);
  ASSERT_NE(context, nullptr);
  Vocab vocab = ModelGetVocab(model);
  Sampler chain = SamplerChainInit(SamplerChainDefaultParams());
  ASSERT_NE(chain, nullptr);
  // The chain owns each sampler from here on. They run in this order: the three filters narrow and
  // scale the candidates, and the last one draws the token.
  SamplerChainAdd(chain, SamplerInitTopK(40));
  SamplerChainAdd(chain, SamplerInitTopP(0.95f, 1));
  SamplerChainAdd(chain, SamplerInitTempExt(0.8f, 0.0f, 1.0f));
  SamplerChainAdd(chain, SamplerInitDist(4294967295u));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Without this the second round's prompt would be placed after the first round's tokens and
    // not at position 0.
    MemoryClear(GetMemory(context), true);
    std::vector<Token> prompt = Tokenize(vocab, "Tell me something", true, true).value();
    ASSERT_FALSE(prompt.empty());
    // Points into `prompt`, which therefore has to live until the first Decode below returns.
    Batch batch = BatchGetOne(prompt);
    std::string answer;
    Token next = 0;
    // The bound only stops a runaway generation. Step 0 decodes the prompt and yields " The", step
    // 4 yields ".", and step 5 yields the end token and leaves the loop.
    for (int step = 0; step < 20; ++step) {
      auto status = Decode(context, batch);
      ASSERT_TRUE(status);
      ASSERT_EQ(*status, 0);
      next = SamplerSample(chain, context, -1).value();
      // Tested before rendering, so that the end token is not added to the answer or decoded.
      if (VocabIsEOG(vocab, next)) break;
      std::array<char, 256> piece{};
      const int32_t n = TokenToPiece(vocab, next, piece, 0, false).value();
      ASSERT_GT(n, 0);
      answer.append(piece.data(), n);
      // The batch points at `next`, which is declared outside the loop so that its address stays
      // valid. It is overwritten only by the sampling after the following Decode has read it.
      batch = BatchGetOne(std::span<Token>(&next, 1));
    }
    EXPECT_EQ(answer, " The quick brown fox.");
    // Tells a generation that ended by itself from one cut off at 20 steps.
    EXPECT_TRUE(VocabIsEOG(vocab, next));
  }
  // Frees the four samplers with the chain. The context goes next, before the model it was made
  // from.
  SamplerFree(chain);
  Free(context);
  EXPECT_TRUE(ModelFree(model));
}

TEST_F(LlamaTest, PooledEmbeddings) {
  Model pooled = LoadModel("bert.gguf");
  Model unpooled = LoadModel("bert-unpooled.gguf");
  ASSERT_NE(pooled, nullptr);
  ASSERT_NE(unpooled, nullptr);
  for (Model model : {pooled, unpooled}) {
    Context context = NewContext(model, true);
    ASSERT_NE(context, nullptr);
    std::vector<Token> tokens = Tokenize(ModelGetVocab(model), "a short sentence", true, true).value();
    // The temporary batch borrows `tokens`, which outlives the call.
    auto status = Decode(context, BatchGetOne(tokens));
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0);
    // The count is the model's own width, 32 here. It is positive for the unpooled model as well,
    // so an empty view there can only come from a null pointer of the library.
    auto values = GetEmbeddingsSeq(context, 0, ModelNEmbd(model));
    ASSERT_TRUE(values);
    if (model == pooled) {
      ASSERT_EQ(values->size(), 32u);
      EXPECT_TRUE(std::isfinite((*values)[0]));
    } else {
      EXPECT_TRUE(values->empty());  // the library has no pooled vector to give
    }
    // `values` views memory of this context and must not be read after this line.
    Free(context);
  }
  EXPECT_TRUE(ModelFree(pooled));
  EXPECT_TRUE(ModelFree(unpooled));
}

}  // namespace
}  // namespace pelto::orvane::llamalib::llama
