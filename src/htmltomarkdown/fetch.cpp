// Fetching a page: the request, brotli and character-set decoding of the body, and
// the conversion with its fallbacks. Kept apart from the conversion so that programs
// that only convert do not link the HTTP client.
#include <brotli/decode.h>

#include <cctype>
#include <memory>

#include "htmltomarkdown/internal/charset.h"
#include "htmltomarkdown/htmltomarkdown.h"
#include "htmltomarkdown/url.h"
#include "net/http.h"

namespace pelto::htmltomarkdown {

namespace {

// Pulls the body through brotli (when asked) and the character-set decoder, up to
// kMaxBodyBytes of UTF-8 text.
class BodyReader {
 public:
  BodyReader(net::BodyStream& stream, bool brotli, std::string content_type)
      : stream_(stream), content_type_(std::move(content_type)) {
    if (brotli) br_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  }
  ~BodyReader() {
    if (br_) BrotliDecoderDestroyInstance(br_);
  }

  base::Result<std::string> ReadAll() {
    std::string head;  // decoded bytes before the encoding is known
    std::string text;
    bool eof = false;
    while (text.size() < kMaxBodyBytes) {
      std::string raw;
      if (!eof) {
        auto chunk = stream_.Next();
        if (!chunk) return base::Fail(chunk.error());
        if (!*chunk) eof = true;
        else raw = std::move(**chunk);
      }
      std::string bytes;
      if (br_ && !raw.empty()) {
        PELTO_TRY(Decompress(raw, bytes));
      } else {
        bytes = std::move(raw);
      }
      if (!decoder_) {
        head += bytes;
        if (head.size() < 1024 && !eof) continue;
        Sniffed s = SniffEncoding(head, content_type_, eof);
        decoder_ = std::make_unique<Utf8Decoder>(s.encoding);
        bytes = head.substr(s.bom);
        head.clear();
      }
      // Feed in slices so that the cap stops a large piece early.
      for (std::size_t i = 0; i < bytes.size() && text.size() < kMaxBodyBytes; i += 65536) {
        decoder_->Feed(std::string_view(bytes).substr(i, 65536), text);
      }
      if (eof) {
        decoder_->Finish(text);
        break;
      }
    }
    if (text.size() > kMaxBodyBytes) text.resize(kMaxBodyBytes);
    return text;
  }

 private:
  base::Status Decompress(const std::string& in, std::string& out) {
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    uint8_t buf[65536];
    while (true) {
      uint8_t* next_out = buf;
      std::size_t avail_out = sizeof(buf);
      BrotliDecoderResult r =
          BrotliDecoderDecompressStream(br_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof(buf) - avail_out);
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        return base::Fail(std::string("brotli: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(br_)));
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        if (out.size() > kMaxBodyBytes * 4) return base::Ok();  // enough for the cap
        continue;
      }
      return base::Ok();
    }
  }

  net::BodyStream& stream_;
  std::string content_type_;
  BrotliDecoderState* br_ = nullptr;
  std::unique_ptr<Utf8Decoder> decoder_;
};

}  // namespace

namespace {
// "scheme://host[:port]" of a page, the base its links are resolved against; empty when
// the URL has no host.
std::string PageOrigin(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u || u->host.empty() || u->scheme.empty()) return "";
  return u->scheme + "://" + u->host;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The last steps of every page: noise lines dropped, too little left refused.
base::Result<CrawlSuccessResult> Finish(CrawlSuccessResult result) {
  result.content = CleanMarkdownContent(result.content);
  if (result.content.size() < kMinContentBytes) {
    return base::Fail(fmt::format("content too short ({} chars)", result.content.size()));
  }
  return result;
}
}  // namespace

base::Result<CrawlSuccessResult> ConvertURL(const base::Ctx& parent, std::string_view url,
                                            const HttpClient* client,
                                            std::vector<ConvertOptionFunc> options) {
  HttpClient defaults;
  if (client == nullptr) client = &defaults;
  auto [ctx, cancel] = base::WithTimeout(parent, kFetchTimeout);
  struct Cancel {
    base::CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel};

  if (!ParseUrl(url)) return base::Fail(base::Errorf("parse \"{}\": invalid URL", net::RedactUrl(url)));
  net::Request req;
  req.url = std::string(url);
  req.headers = net::Headers{
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "br"},
      {"Cache-Control", "no-cache"},
      {"Connection", "keep-alive"},
  };
  req.user_agent.clear();
  req.follow_redirects = true;
  req.max_redirects = client->max_redirects;
  req.connect_timeout = client->connect_timeout;
  req.timeout = client->timeout;
  req.head_timeout = client->head_timeout;
  req.proxy_from_env = client->proxy_from_env;
  req.pool = client->pool;
  req.decode_content = false;
  req.protocols = "http,https";
  req.address_rule = client->address_rule;

  auto stream = net::Open(ctx, std::move(req));
  if (!stream) return base::Fail(base::Errorf("request failed: {}", stream.error()));
  const net::Response& resp = stream->response();
  if (resp.status >= 400) return base::Fail(fmt::format("HTTP {}: {}", resp.status, resp.StatusText()));
  // A body declared as bytes of no particular kind is no page, however text-like its
  // first kilobyte looks.
  if (MediaType(resp.headers.Value("Content-Type")) == "application/octet-stream") {
    return base::Fail("response contains invalid/binary content");
  }

  bool brotli = resp.headers.Value("Content-Encoding") == "br";
  BodyReader reader(*stream, brotli, resp.headers.Value("Content-Type"));
  auto body = reader.ReadAll();
  stream->Close();
  if (!body) return base::Fail(base::Errorf("read body failed: {}", body.error()));
  if (!IsValidUTF8Content(*body)) return base::Fail("response contains invalid/binary content");

  // Links resolve against the page's own scheme, host and port (after redirects): a
  // root-relative link on "https://h:8443/p" stays on https and on port 8443.
  if (ReadOptions(options).domain.empty()) {
    std::string origin = PageOrigin(resp.url.empty() ? url : std::string_view(resp.url));
    options.push_back(WithDomain(origin.empty() ? ExtractWebsite(url) : std::move(origin)));
  }
  options.push_back(WithURL(std::string(url)));

  auto doc = ParseHTML(*body);
  ConvertOption o = ReadOptions(options);
  if (!doc && doc.error().Is(kErrTooDeep)) {
    // Refused before parsing, so there is no tree: the page's text still counts, read
    // straight from the markup as the failed-conversion fallback reads it from a tree.
    RawPage raw = ReadRawPage(*body);
    return Finish({.title = std::move(raw.title),
                   .content = std::move(raw.text),
                   .url = std::string(url),
                   .website = ExtractWebsite(o.domain),
                   .crawler = o.crawler});
  }
  if (!doc) return base::Fail(base::Errorf("parse HTML failed: {}", doc.error()));
  Node* root = (*doc)->root();
  if (o.main_content_only) RemoveNavigation(root);

  std::string title = GetTitle(root);
  CrawlSuccessResult result;
  if (auto r = ConvertNode(root, options)) {
    result = std::move(*r);
  } else {
    result.title = std::move(title);
    result.content = GetTextContent(root);
    result.url = std::string(url);
    result.website = ExtractWebsite(o.domain);
    result.crawler = o.crawler;
  }
  return Finish(std::move(result));
}

}  // namespace pelto::htmltomarkdown
