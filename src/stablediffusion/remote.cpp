/*
 * Makes an image from a text prompt through Cloudflare Workers AI or Gemini and writes it to the
 * requested output path. CreateImageWithOptions turns the options into a RemoteRequest and hands
 * it to UnifiedGenerator, which picks one generator by model id and by the credentials at hand.
 * The Cloudflare path streams the reply body into the file piece by piece, while the Gemini path
 * first decodes a base64 image in memory. Both open the output through OutFile after the reply has
 * been accepted, because opening truncates. Failures travel back as a base::Status.
 */
#include "stablediffusion/remote.h"

#include "stablediffusion/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "builtin/settings.h"
#include "logger/logger.h"
#include "net/http.h"
#include "orvane/providers/google/client.h"

namespace pelto::stablediffusion {
namespace {

// Reads errno, so it has to be called right after the failed call, before anything else can change
// the value. The text starts with "open", which makes it fit for open failures alone.
base::Error ErrnoError(const std::string& what) {
  return base::Error(fmt::format("open {}: {}", what, std::strerror(errno)));
}

// An output file opened for writing: created or truncated with `mode` (before the umask).
class OutFile {
 public:
  static base::Result<OutFile> Create(const std::string& path, mode_t mode) {
    // O_TRUNC empties an existing file at once, so callers create the OutFile as late as they can.
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return base::Fail(ErrnoError(path));
    return OutFile(std::move(fd), path);
  }
  // write(2) may take fewer bytes than offered, so the loop drops what was taken and offers the
  // rest: of 10 bytes with 4 accepted, the next round offers 6. A call interrupted by a signal is
  // repeated. Empty input makes no system call and succeeds.
  base::Status Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }
  // Some file systems report a failed write no earlier than at close, so a caller that must know
  // the data arrived has to call this and check the result.
  base::Status Close() {
    if (fd_.Close() != 0) return base::Fail(fmt::format("close {}: {}", path_, std::strerror(errno)));
    return base::Ok();
  }

 private:
  OutFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

// Compares the bare media type, without parameters and in lower case: "Application/JSON;
// charset=utf-8" and "application/problem+json" match, "image/png" does not. `media` is a view
// into `lower`, which therefore has to stay alive until the return.
bool IsJsonContentType(std::string_view content_type) {
  std::string lower = base::ToLower(content_type);
  std::string_view media = lower;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  media = base::TrimSpace(media);
  return media == "application/json" || media.ends_with("+json");
}

// The kind of a JSON reply, as "%T" names it here.
std::string JsonKind(std::string_view body) {
  // Tested before parsing, since an empty text is not valid JSON either and would be reported as
  // "invalid".
  if (base::TrimSpace(body).empty()) return "none";
  auto parsed = base::ParseJson(body);
  if (!parsed) return "invalid";
  if (parsed->is_number()) return "number";
  return parsed->type_name();
}

// The service's own error text: the "errors" messages of its envelope, else the body.
std::string ServiceErrorText(int status, std::string_view body) {
  // Joins the messages with "; ": status 400 with the messages "a" and "b" gives "status 400: a;
  // b". Entries that are no object or have no string message are passed over, so an odd envelope
  // still yields what it can.
  std::string messages;
  if (auto parsed = base::ParseJson(body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("errors"); it != parsed->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto m = e.find("message");
        if (m == e.end() || !m->is_string()) continue;
        if (!messages.empty()) messages += "; ";
        messages += m->get<std::string>();
      }
    }
  }
  // Reached when the body is not JSON or its envelope has no usable message. The cut at 512 bytes
  // keeps a long error page out of the error text.
  if (messages.empty()) messages = std::string(base::TrimSpace(body.substr(0, 512)));
  return fmt::format("status {}: {}", status, messages);
}

}  // namespace

// Copies field by field, so a field added to RemoteRequest keeps its default until it is listed
// here too. Designated initializers must follow the order in which the struct declares its
// members.
RemoteRequest ToRemoteRequest(const GenerationOptions& o) {
  return RemoteRequest{
      .Prompt = o.Prompt,
      .NegativePrompt = o.NegativePrompt,
      .OutputPath = o.OutputPath,
      .ImageUrl = o.ImageUrl,
      .ImageUrls = o.ImageUrls,
      .Width = o.Width,
      .Height = o.Height,
      .Size = o.Size,
      .AspectRatio = o.AspectRatio,
      .Steps = o.Steps,
      .Cfg = o.Cfg,
      .Strength = o.Strength,
      .Seed = o.Seed,
      .Quality = o.Quality,
      .SamplerName = o.SamplerName,
      .Scheduler = o.Scheduler,
      .OutputFormat = o.OutputFormat,
      .Model = o.Model,
  };
}

// A ratio given by the caller is returned unchecked. Otherwise width ÷ height is looked up in
// narrow bands: 1024 by 768 is 1.333 and gives "4:3", 1920 by 1080 is 1.778 and gives "16:9",
// while 1000 by 600 is 1.667, lies in no band and gives "1:1". The test for sizes of zero or less
// also prevents a division by zero.
std::string CalculateAspectRatio(const RemoteRequest& request) {
  if (!request.AspectRatio.empty()) return request.AspectRatio;
  if (request.Width <= 0 || request.Height <= 0) return "1:1";
  const double ratio = static_cast<double>(request.Width) / static_cast<double>(request.Height);
  struct Range {
    double low, high;
    const char* name;
  };
  // The bands do not overlap, so the order of the entries has no effect. A new band must keep
  // clear of the others, or the first match decides.
  static constexpr Range kRanges[] = {
      {0.95, 1.05, "1:1"}, {0.65, 0.68, "2:3"}, {1.48, 1.52, "3:2"}, {0.72, 0.76, "3:4"},
      {1.32, 1.36, "4:3"}, {0.77, 0.79, "4:5"}, {1.27, 1.29, "5:4"}, {0.56, 0.58, "9:16"},
      {1.76, 1.79, "16:9"}, {2.32, 2.35, "21:9"},
  };
  for (const auto& r : kRanges) {
    if (ratio >= r.low && ratio <= r.high) return r.name;
  }
  return "1:1";
}

// The source is opened first, so a missing source leaves an existing destination untouched.
base::Status CopyFile(const std::string& source, const std::string& destination) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("failed to open source file: {}", ErrnoError(source)));
  auto out = OutFile::Create(destination, 0666);
  if (!out) return base::Fail(base::Errorf("failed to create destination file: {}", out.error()));
  std::vector<char> buffer(64 * 1024);
  while (in) {
    // The last read usually falls short and sets the stream's fail state, yet gcount() still tells
    // how many bytes arrived, so they are written before the loop tests the stream again. A 100
    // KiB file takes reads of 65,536 and 36,864 bytes; one of exactly 64 KiB ends with a second
    // read of 0 bytes.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return base::Fail(base::Errorf("failed to copy file: {}", base::Error("read " + source + ": I/O error")));
    if (in.gcount() <= 0) break;
    if (auto st = out->Write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()))); !st) {
      return base::Fail(base::Errorf("failed to copy file: {}", st.error()));
    }
  }
  (void)out->Close();
  return base::Ok();
}

// --- Workers AI ---

CloudflareGenerator::CloudflareGenerator(std::string account_id, std::string api_token, std::string base_url,
                                         base::Duration limit)
    : account_id_(std::move(account_id)),
      api_token_(std::move(api_token)),
      base_url_(std::move(base_url)),
      limit_(limit) {}

// Draws one credential and splits it; the generator keeps that pair for as long as it lives. A
// malformed credential raises no error here: the account stays empty, Available() is then false,
// and the routing treats Cloudflare as not configured.
CloudflareGenerator NewCloudflareGenerator() {
  const std::string credential = builtin::GetRandomCloudflareApiKey();
  std::string account, token;
  // Exactly one colon: "account:token"; anything else leaves both empty.
  if (auto colon = credential.find(':');
      colon != std::string::npos && credential.find(':', colon + 1) == std::string::npos) {
    account = credential.substr(0, colon);
    token = credential.substr(colon + 1);
  }
  return CloudflareGenerator(std::move(account), std::move(token), builtin::GetCloudflareAiBaseUrl(),
                             builtin::GetCloudflareAiTimeout());
}

base::Status CloudflareGenerator::Generate(const base::Ctx& ctx, const RemoteRequest& request) const {
  // Comes first because the account id becomes part of the URL path below.
  if (!Available()) return base::Fail("cloudflare generator is not available");
  const std::string model = request.Model.empty() ? std::string(kDefaultCloudflareModel) : request.Model;

  base::Json body = base::Json::object();
  body["prompt"] = request.Prompt;
  // Zero stands for "not set" in sizes and steps, so the key is left out and the choice is the
  // service's. Seed is optional instead, so a seed of 0 is still sent.
  if (request.Width != 0) body["width"] = request.Width;
  if (request.Height != 0) body["height"] = request.Height;
  if (request.Steps != 0) body["num_steps"] = request.Steps;
  if (request.Seed) body["seed"] = *request.Seed;

  // Trailing slashes are dropped so that the join below puts exactly one slash before "accounts".
  // A base made of slashes alone becomes empty and is refused before any request is sent.
  std::string root = base_url_;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) {
    return base::Fail(base::Errorf("failed to run workers AI: {}",
                                   base::Error("no Workers AI base URL (setting \"cloudflare_ai_base_url\")")));
  }
  net::Request req{
      .method = "POST",
      .url = fmt::format("{}/accounts/{}/ai/run/{}", root, account_id_, model),
      .headers = {{"authorization", "Bearer " + api_token_}, {"content-type", "application/json"}},
      .body = base::Dump(body),
      .timeout = limit_,
      .max_body_bytes = kMaxRemoteImageBytes,
  };
  auto stream = net::Open(ctx, std::move(req));
  if (!stream) return base::Fail(base::Errorf("failed to run workers AI: {}", stream.error()));
  // A reference into the stream's response, so `stream` has to outlive its uses.
  const net::Response& head = stream->response();
  if (head.status < 200 || head.status > 299) {
    // If the error body cannot be read, the status is still reported, with an empty text after it.
    auto text = stream->ReadAll();
    return base::Fail(base::Errorf("failed to run workers AI: {}",
                                   base::Error(ServiceErrorText(head.status, text ? *text : std::string()))));
  }
  // A successful status can still carry JSON instead of an image. It is caught before the output
  // file is opened, so an earlier image at that path survives.
  if (IsJsonContentType(head.headers.Value("content-type"))) {
    auto text = stream->ReadAll();
    if (!text) return base::Fail(base::Errorf("failed to run workers AI: {}", text.error()));
    return base::Fail(fmt::format("unexpected response type from Cloudflare AI: {}", JsonKind(*text)));
  }
  auto out = OutFile::Create(request.OutputPath, 0666);
  if (!out) return base::Fail(out.error());
  // Next() has three outcomes: an error, an empty optional at the end of the body, or a piece to
  // write. Since pieces reach the file as they arrive, its content counts as an image only once Ok
  // is returned.
  for (;;) {
    auto piece = stream->Next();
    if (!piece) return base::Fail(base::Errorf("failed to run workers AI: {}", piece.error()));
    if (!*piece) break;
    if (auto st = out->Write(**piece); !st) return st;
  }
  if (auto st = out->Close(); !st) logger::Printf("failed to close file: {}", st.error().message());
  logger::Printf("[CloudflareGen] Image saved to {}", request.OutputPath);
  return base::Ok();
}

// --- Gemini ---

base::Status GeminiGenerator::Generate(const base::Ctx& parent, const RemoteRequest& request) const {
  // The limit covers the whole call, and the derived context is the one passed on to the client
  // and the request.
  auto [ctx, cancel] = base::WithTimeout(parent, limit_);
  // Calls cancel on every way out, the early error returns included. It holds a reference, so it
  // must be declared after `cancel` and is destroyed before it.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  // A draw of its own: the one in UnifiedGenerator::Generate merely tests that a key exists, and
  // this may be a different key.
  const std::string key = builtin::GetRandomGeminiApiKey();
  if (key.empty()) return base::Fail("no Gemini API key available");
  namespace google = orvane::providers::google;
  auto client = google::Client::New(
      ctx, google::ClientConfig{.api_key = key, .backend = google::Backend::kGeminiAPI, .settings = builtin::Current()});
  if (!client) return base::Fail(base::Errorf("failed to create Gemini client: {}", client.error()));

  // The model is fixed here and request.Model is not consulted, so an empty id and
  // "gemini-2.5-flash" both end up at the image model.
  const std::string model(kGeminiImageModel);
  logger::Printf("[Gemini] Using model: {} for prompt: {}", model, request.Prompt);
  // Width and Height reach Gemini through this ratio alone; no pixel size is sent.
  const std::string ratio = CalculateAspectRatio(request);
  logger::Printf("[Gemini] Aspect ratio: {}", ratio);

  google::GenerateContentConfig config;
  config.generation_config = base::Json::object();
  config.generation_config["imageConfig"] = base::Json{{"aspectRatio", ratio}};
  base::Json contents = base::Json::array();
  contents.push_back(base::Json{{"role", "user"}, {"parts", base::Json::array({base::Json{{"text", request.Prompt}}})}});
  auto reply = (*client)->GenerateContent(ctx, model, google::Client::BuildRequest(contents, config));
  if (!reply) return base::Fail(base::Errorf("gemini API generation failed: {}", reply.error()));

  auto candidates = reply->find("candidates");
  // The emptiness test protects the access to element 0 below.
  if (candidates == reply->end() || !candidates->is_array() || candidates->empty()) {
    return base::Fail("no candidates returned from Gemini API");
  }
  std::string bytes;
  const base::Json& first = (*candidates)[0];
  if (auto content = first.find("content"); first.is_object() && content != first.end() && content->is_object()) {
    auto parts = content->find("parts");
    if (parts != content->end() && parts->is_array()) {
      // Non-empty text parts are logged and passed over, and the first part with an inlineData
      // object ends the search. For the parts text, image A, image B, the file receives A.
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        if (auto t = part.find("text"); t != part.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
          logger::Printf("[Gemini] Response text: {}", t->get_ref<const std::string&>());
          continue;
        }
        auto inline_data = part.find("inlineData");
        if (inline_data == part.end() || !inline_data->is_object()) continue;
        std::string data;
        if (auto d = inline_data->find("data"); d != inline_data->end() && d->is_string()) data = d->get<std::string>();
        auto decoded = base::Base64Decode(data);
        // A failed decode leaves `bytes` empty. The log then shows 0 bytes, the loop still ends,
        // and the check after it returns the "no image data" error.
        if (decoded) bytes = std::string(base::AsText(*decoded));
        logger::Printf("[Gemini] Received image data: {} bytes", bytes.size());
        break;
      }
    }
  }
  if (bytes.empty()) return base::Fail("no image data returned from Gemini API");
  auto out = OutFile::Create(request.OutputPath, 0644);
  if (!out) return base::Fail(base::Errorf("failed to write image file: {}", out.error()));
  if (auto st = out->Write(bytes); !st) return base::Fail(base::Errorf("failed to write image file: {}", st.error()));
  if (auto st = out->Close(); !st) return base::Fail(base::Errorf("failed to write image file: {}", st.error()));
  logger::Printf("[Gemini] Image saved successfully to: {}", request.OutputPath);
  return base::Ok();
}

// --- routing ---

base::Status UnifiedGenerator::Generate(const base::Ctx& ctx, const RemoteRequest& request) const {
  const std::string& model = request.Model;
  const bool cloudflare = cloudflare_.Available();
  // An "@cf/" id goes to Cloudflare even when a Gemini key exists. Without a Cloudflare account it
  // matches none of the branches below and ends in the last error.
  if (model.starts_with("@cf/") && cloudflare) {
    logger::Printf("[RemoteGen] Using Cloudflare API for model: {}", model);
    return cloudflare_.Generate(ctx, request);
  }
  if (model.empty() || model == "gemini-2.5-flash" || model == "gemini-2.5-flash-image") {
    // The draw serves as a test for a configured key. With none, the request moves to Cloudflare
    // if that is available.
    if (!builtin::GetRandomGeminiApiKey().empty()) {
      logger::Printf("[RemoteGen] Using Gemini API");
      return gemini_.Generate(ctx, request);
    }
    if (!cloudflare) return base::Fail("no remote generators available");
    logger::Printf("[RemoteGen] Gemini unavailable, falling back to Cloudflare");
    return cloudflare_.Generate(ctx, request);
  }
  // Other ids are passed to Cloudflare unchanged, without a check that the service knows them.
  if (cloudflare) {
    logger::Printf("[RemoteGen] Using Cloudflare API for model: {}", model);
    return cloudflare_.Generate(ctx, request);
  }
  return base::Fail(fmt::format("no suitable generator available for model: {}", model));
}

// The background context carries no cancellation from the caller, so the generators' own time
// limits are what bounds this call.
base::Status StableDiffusion::CreateImageWithOptions(const GenerationOptions& options) {
  return CreateImageWithOptions(base::Ctx::Background(), options);
}

base::Status StableDiffusion::CreateImageWithOptions(const base::Ctx& ctx, const GenerationOptions& options) {
  // Built anew for each image, so each one gets a freshly drawn Cloudflare credential.
  UnifiedGenerator generator(GeminiGenerator{}, NewCloudflareGenerator());
  return generator.Generate(ctx, ToRemoteRequest(options));
}

}  // namespace pelto::stablediffusion
