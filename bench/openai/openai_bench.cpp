// The chat-completions stream: what one event, one part and one tool-argument piece cost.
//
// BM_SseParse feeds a recorded-shape body to the event parser in network-sized pieces.
// BM_LoopbackStream runs a whole model stream against a loopback endpoint (HTTP, event
// parsing, chunk decoding, accumulation and part production) and reports parts/s.
// BM_ToolArgumentPiece and BM_StreamedToolArguments give the cost of one argument piece
// when the arguments already hold N bytes: it should not grow with N.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "net/sse.h"
#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openai/internal/json_scan.h"
#include "testkit/fake_server.h"

namespace {

using namespace pelto;
using orvane::providers::openai::ChatLanguageModel;

// Only the word changes with i: 7 gives the content "word7 ". The finish_reason stays null in
// every chunk, so the end of the stream is marked by the [DONE] event that Events appends.
std::string TextChunk(int i) {
  return R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1766000000,"model":"gpt-4o",)"
         R"("choices":[{"index":0,"delta":{"content":"word)" +
         std::to_string(i) + R"( "},"finish_reason":null}]})";
}

// The call's id, type and name travel with the first piece only; later pieces are tied to it by
// index 0. The piece is stored as a JSON string and escaped when dumped, so it may hold quotes or
// end in the middle of an escape sequence.
std::string ArgumentChunk(const std::string& piece, bool first) {
  base::Json call{{"index", 0}, {"function", {{"arguments", piece}}}};
  if (first) {
    call["id"] = "call_1";
    call["type"] = "function";
    call["function"]["name"] = "write_file";
  }
  return base::Dump(base::Json{{"id", "chatcmpl-bench"},
                               {"choices", base::Json::array({base::Json{{"index", 0},
                                                                         {"delta", {{"tool_calls", {call}}}}}})}});
}

// Frames each item as a server-sent event: one data line, closed by a blank line. An item must
// therefore hold no raw line break. An empty list still yields the closing [DONE] event.
std::string Events(const std::vector<std::string>& data) {
  std::string body;
  for (const auto& d : data) body += "data: " + d + "\n\n";
  return body + "data: [DONE]\n\n";
}

void BM_SseParse(benchmark::State& state) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 5000; ++i) chunks.push_back(TextChunk(i));
  const std::string body = Events(chunks);
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    // A new parser for each pass, so nothing buffered from one pass reaches the next.
    net::SseParser parser;
    std::vector<net::SseEvent> out;
    for (std::size_t pos = 0; pos < body.size(); pos += piece) {
      // A chunk is longer than 64 bytes, so at the smallest piece size every text event is spread
      // over several calls; substr shortens the last piece to what is left. Emptying the vector
      // after counting keeps an event from being counted twice, while its capacity is kept.
      parser.Feed(std::string_view(body).substr(pos, piece), out);
      events += out.size();
      out.clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_SseParse)->Arg(64)->Arg(1400)->Arg(16384);

// Times the JSON parse together with the decoding of one chunk, leaving out HTTP and event
// framing.
void BM_ChunkDecode(benchmark::State& state) {
  const std::string data = TextChunk(12345);
  for (auto _ : state) {
    auto chunk = orvane::providers::openai::DecodeChatCompletionChunk(base::ParseJson(data).value());
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ChunkDecode);

std::shared_ptr<ChatLanguageModel> ModelAt(const testkit::FakeServer& fake) {
  using namespace orvane::providers::openai;
  // With no retries, a failed request shows up at once instead of being repeated inside the timed
  // loop. The /v1 here is the prefix of the path the benchmarks script on the server.
  return NewChatLanguageModel(
      "openai", "gpt-4o",
      std::make_shared<Client>(ClientDefaults{}, std::vector<RequestOption>{WithRequestBaseURL(fake.Url("/v1")),
                                                                            WithRequestMaxRetries(0)}));
}

std::size_t RunStream(ChatLanguageModel& model) {
  auto stream = model.Stream(base::Ctx::Background(), orvane::Call{.prompt = {orvane::NewUserMessage("go")}});
  std::size_t parts = 0;
  stream->Run([&](const orvane::StreamPart& p) {
    // A broken stream ends the whole run, so that its short time is never reported as a result.
    if (p.type == orvane::kStreamError) std::abort();
    ++parts;
    return true;
  });
  return parts;
}

void BM_LoopbackStream(benchmark::State& state) {
  std::vector<std::string> chunks;
  for (int i = 0; i < state.range(0); ++i) chunks.push_back(TextChunk(i));
  const std::string body = Events(chunks);
  testkit::FakeServer fake;
  fake.Script("POST", "/v1/chat/completions",
              {testkit::Reply{.content_type = "text/event-stream", .pieces = {{.bytes = body}}}});
  auto model = ModelAt(fake);
  std::size_t parts = 0;
  for (auto _ : state) parts += RunStream(*model);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Items are the parts that came out of the model, not the chunks that went in.
  state.SetItemsProcessed(static_cast<int64_t>(parts));
}
BENCHMARK(BM_LoopbackStream)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Arguments of about `bytes` bytes: one object with a long text member, as a file-writing
// tool receives them.
std::string Arguments(std::size_t bytes) {
  // The text is already escaped for JSON, so it can be joined into the object as it is. Each line
  // adds 35 bytes and the loop stops at the first total that reaches the target: 1024 asks for 30
  // lines, 1050 bytes. The braces and escaped quotes lie inside the string, where a scanner must
  // not take them for structure.
  std::string content;
  while (content.size() < bytes) content += "line with \\\"quotes\\\" and {braces}\\n";
  return R"({"path":"notes.md","content":")" + content + R"("})";
}

void BM_ToolArgumentPiece(benchmark::State& state) {
  const std::string args = Arguments(static_cast<std::size_t>(state.range(0)));
  // Holds no quote or backslash, so however often it is fed, the text member stays open.
  const std::string piece = "0123456789abcdef";
  std::size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    orvane::providers::openai::JsonCompletion scan;
    // Dropping two bytes removes the closing quote and brace. The scan is rebuilt outside the
    // timing because the pieces below add 16,000 bytes to it, which would otherwise pile up from
    // one iteration to the next.
    scan.Feed(std::string_view(args).substr(0, args.size() - 2));  // still inside the text member
    state.ResumeTiming();
    // A thousand pieces per iteration spread the cost of pausing and resuming the timer.
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(scan.Feed(piece));
    pieces += 1000;
  }
  state.SetItemsProcessed(static_cast<int64_t>(pieces));
  // The inverted rate is seconds per piece: a million pieces in 0.02 s give 2e-8, printed as 20n.
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToolArgumentPiece)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18);

void BM_StreamedToolArguments(benchmark::State& state) {
  const std::string args = Arguments(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> chunks;
  // Cuts the arguments every 16 bytes, without regard to escapes. The 1 KiB case, 1082 bytes with
  // its wrapper, makes 68 chunks, the last of 10 bytes.
  for (std::size_t pos = 0; pos < args.size(); pos += 16) chunks.push_back(ArgumentChunk(args.substr(pos, 16), pos == 0));
  testkit::FakeServer fake;
  fake.Script("POST", "/v1/chat/completions",
              {testkit::Reply{.content_type = "text/event-stream", .pieces = {{.bytes = Events(chunks)}}}});
  auto model = ModelAt(fake);
  for (auto _ : state) benchmark::DoNotOptimize(RunStream(*model));
  // Counted in pieces, so a cost per piece that grew with the length would show as a falling rate
  // at the larger sizes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_StreamedToolArguments)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 17)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
