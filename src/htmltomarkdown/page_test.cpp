/*
 * Fetches pages from a local fake server through ConvertURL and checks the converted title,
 * content, URL and website, or the start of the error message. The fixture keeps a table of pages
 * that its handlers read at request time, so a test stores its pages first, then fetches them, and
 * finally inspects the result. Separate routes redirect, answer late or stall in the middle of a
 * body, which covers time limits and the rules for schemes and addresses. The last test needs no
 * server: it calls the helpers directly on small strings, at the exact limits where their answer
 * changes.
 */
#include "htmltomarkdown/htmltomarkdown.h"
#include "base/utf8.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "htmltomarkdown/internal/charset.h"
#include "htmltomarkdown/testing/test_util.h"
#include "testkit/fake_server.h"

namespace pelto::htmltomarkdown {
namespace {

using testkit::FakeServer;

// The buffer starts at the largest size the encoder may need. `size` goes in as that capacity and
// comes back as the number of bytes written, so the final resize cuts off the unused rest.
std::string Brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// At 73 characters this is above the 50-character minimum that the short49 and short50 pages pin
// down, so a page holding it is not refused for its length.
const std::string kLong = "This sentence is long enough to pass the shortest content test by itself.";

std::string Page(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

// Tests fill this by position, as in {body, type, encoding, status}, so the order of the fields
// matters.
struct Served {
  std::string body{};
  std::string content_type = "text/html";
  std::string encoding{};  // Content-Encoding
  int status = 200;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FakeServer>([this](httplib::Server& s) {
      // The pattern takes letters, digits and underscores only: a page key with a hyphen or a dot
      // would not reach this handler.
      s.Get(R"(/p/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto it = pages_.find(req.matches[1]);
        if (it == pages_.end()) {
          res.status = 404;
          return;
        }
        res.status = it->second.status;
        if (!it->second.encoding.empty()) res.set_header("Content-Encoding", it->second.encoding);
        res.set_content(it->second.body, it->second.content_type.c_str());
        // Reached only for a page in the table; an unknown name returns above and leaves the
        // earlier headers in place.
        last_headers_ = req.headers;
      });
      s.Get("/old", [this](const httplib::Request&, httplib::Response& res) {
        // `server_` is still null while the routes are being registered. Using it inside the
        // handler works because it is read only when a request comes in.
        res.set_redirect(server_->Url("/p/page"), 301);
      });
      s.Get("/slowhead", [this](const httplib::Request&, httplib::Response& res) {
        // Waits up to 100 x 20 ms = 2 s before sending a head, but gives up as soon as the server
        // stops, so teardown does not have to sit out the delay.
        for (int i = 0; i < 100 && !server_->stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        res.set_content("late", "text/plain");
      });
      s.Get("/slowbody", [this](const httplib::Request&, httplib::Response& res) {
        // Sends the head and a first piece of the body at once and stalls after that, so a
        // client's deadline expires while it reads the body, not while it waits for the response.
        res.set_chunked_content_provider("application/x-test-html", [this](size_t, httplib::DataSink& sink) {
          std::string start = "<p>" + kLong;
          sink.write(start.data(), start.size());
          for (int i = 0; i < 100 && !server_->stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          sink.done();
          return true;
        });
      });
      s.Get("/tofile", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd", 302);
      });
      s.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
        // The handler runs on a server thread while HopTo writes from the test's thread, hence the
        // lock on both sides.
        std::lock_guard lock(mu_);
        res.set_redirect(hop_to_, 302);
      });
    });
    // Has no <title>, so the title a test sees for this page comes from its h1.
    pages_["page"] = {Page("<h1>Heading</h1><p>" + kLong + "</p>")};
  }

  base::Result<CrawlSuccessResult> Get(const std::string& path, std::vector<ConvertOptionFunc> opts = {}) {
    return ConvertURL(base::Ctx::Background(), server_->Url(path), nullptr, std::move(opts));
  }

  void HopTo(std::string url) {
    std::lock_guard lock(mu_);
    hop_to_ = std::move(url);
  }

  // Keyed by the path segment after "/p/". There is no lock: tests store pages between fetches,
  // and each fetch is finished when ConvertURL returns.
  std::map<std::string, Served> pages_;
  std::mutex mu_;
  std::string hop_to_;  // where "/hop" redirects
  // Written by the handler before its response goes out, so a test reads it after the fetch has
  // returned.
  httplib::Headers last_headers_;
  // Declared last so that it is destroyed first: the handlers use the members above, which must
  // outlive the server.
  std::unique_ptr<FakeServer> server_;
};

TEST_F(PageTest, FetchesAndConverts) {
  auto r = Get("/p/page", {WithCrawler("pelto"), WithMainContentOnly()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->title, "Heading");
  EXPECT_EQ(r->content, "# Heading\n\n" + kLong);
  EXPECT_EQ(r->url, server_->Url("/p/page"));
  // The website is the host alone, without the port that the URL carries.
  EXPECT_EQ(r->website, "127.0.0.1");
  EXPECT_EQ(r->crawler, "pelto");
  // The first 19 characters are the opening brace, the key, the value and the comma, which pins
  // title as the first key of the JSON.
  EXPECT_EQ(base::ToJsonText(*r).substr(0, 19), "{\"title\":\"Heading\",");
  // The six request headers.
  auto h = [&](const char* k) { auto it = last_headers_.find(k); return it == last_headers_.end() ? "" : it->second; };
  // Only br is requested, the one coding that gets decoded.
  EXPECT_EQ(h("Accept-Encoding"), "br");
  EXPECT_EQ(h("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(h("Cache-Control"), "no-cache");
  EXPECT_NE(h("User-Agent").find("Chrome/120.0.0.0"), std::string::npos);
}

TEST_F(PageTest, EdgeCases) {
  // Content codings: only exactly "br" is decoded; libcurl decodes nothing itself, so a
  // body labelled gzip (or "BR") goes on as it came.
  // (A type the fake server does not compress by itself when asked for br.)
  const std::string raw_type = "application/x-test-html";
  pages_["br"] = {Brotli(Page("<p>" + kLong + " brotli</p>")), raw_type, "br"};
  pages_["gzip"] = {Page("<p>" + kLong + " gzip label</p>"), raw_type, "gzip"};
  pages_["BR"] = {Page("<p>" + kLong + " upper</p>"), raw_type, "BR"};
  // The label promises brotli but the bytes are not, so the decoder's failure must surface as a
  // body read error.
  pages_["badbr"] = {"not brotli at all", raw_type, "br"};
  // Statuses.
  pages_["gone"] = {Page(kLong), "text/html", "", 410};
  // Size cap: 6 MiB of HTML, the tail past 5 MiB is never read.
  std::string big = "<html><body><p>";
  while (big.size() < 6 * 1024 * 1024) big += "word ";
  // The loop passes 6,291,456 bytes before the mark is added, so the mark lies well beyond the 5
  // MiB cap (5,242,880 bytes).
  pages_["big"] = {big + "TAILMARK</p></body></html>"};
  // Plain text is parsed as HTML: line breaks collapse.
  pages_["text"] = {kLong + "\nsecond line\n", "text/plain"};
  // Cleaning.
  pages_["noise"] = {Page("<p>" + kLong + "</p><p>We use COOKIES here.</p><p>Read our Privacy Policy.</p><p>end</p>")};
  // One character below the minimum length; the next page sits exactly on it and passes.
  pages_["short49"] = {Page("<p>" + std::string(49, 'a') + "</p>")};
  pages_["short50"] = {Page("<p>" + std::string(50, 'a') + "</p>")};
  pages_["empty"] = {""};
  // 100 NULs in 1000 bytes are 10 %, twice the share that the binary test allows.
  pages_["binary"] = {std::string(100, '\0') + std::string(900, 'a')};
  // Bytes declared as bytes are no page, even when they read as text.
  pages_["octets"] = {Page("<p>" + kLong + "</p>"), "application/octet-stream"};
  // The type must be recognised in any letter case and with a parameter behind it.
  pages_["octetsparam"] = {Page("<p>" + kLong + "</p>"), "Application/Octet-Stream; name=x"};
  // Navigation removal keeps html, body, main and article.
  pages_["modal"] = {"<html class=\"sidebar-layout\"><body class=\"modal-open\"><nav>menu</nav>"
                     "<div class=\"navigation\">links</div><main class=\"has-sidebar\"><p>" + kLong +
                     "</p></main><footer>foot</footer></body></html>"};
  // Titles.
  pages_["headtitle"] = {"<html><head><title> Head Title </title></head><body><p>" + kLong + "</p></body></html>"};
  pages_["ogtitle"] = {"<html><head><meta property=\"og:title\" content=\"OG\"></head><body><p>" + kLong + "</p></body></html>"};
  // 98 one-byte letters and two of two bytes make 102 bytes but only 100 characters.
  pages_["desc"] = {"<html><head><meta name=\"description\" content=\"" + std::string(98, 'd') + "\xC3\xA9\xC3\xA9" +
                    "\"></head><body><p>" + kLong + "</p></body></html>"};
  // Refused for its depth before parsing: the text is read from the markup instead.
  {
    std::string deep = "<html><head><title>Deep &amp; wide</title><style>p{}</style></head><body><p>" +
                       kLong + "</p>";
    // The divs are never closed, so each one nests in the one before and the tree would be over
    // 2000 levels deep.
    for (int i = 0; i < 2000; ++i) deep += "<div>";
    pages_["deep"] = {deep + "inner&#x20AC;<script>var hidden = 1;</script> tail</body></html>"};
  }
  // Character sets.
  pages_["latin"] = {Page("<p>" + kLong + " caf\xE9</p>")};
  // The character set is named only in the meta tag, as the Content-Type header carries none; the
  // next page has it the other way round.
  pages_["koi8"] = {"<html><head><meta charset=\"koi8-r\"></head><body><p>" + kLong + " \xF0\xD2\xC9\xD7\xC5\xD4</p></body></html>"};
  pages_["ctcharset"] = {Page("<p>" + kLong + " \xE9</p>"), "text/html; charset=ISO-8859-1"};
  pages_["utf16"] = {"\xFF\xFE<\0p\0>\0" + std::string(), "text/html"};
  {
    std::string u16 = "\xFF\xFE";
    // A zero byte after each ASCII byte gives little-endian UTF-16, matching the mark at the
    // start. Nearly half of the raw bytes are then NUL, so this page can pass the binary test only
    // once it has been decoded.
    for (char c : "<p>" + kLong + "</p>") {
      u16.push_back(c);
      u16.push_back('\0');
    }
    pages_["utf16"] = {u16, "text/html"};
  }

  // One fetch with its options and the check to run on its result.
  struct C {
    std::string path;
    std::vector<ConvertOptionFunc> opts;
    std::function<void(const base::Result<CrawlSuccessResult>&)> check;
  };
  // The returned check holds its own copy of the needle, because it runs after this call's
  // argument is gone.
  auto ok_contains = [](std::string needle) {
    return [needle](const base::Result<CrawlSuccessResult>& r) {
      // A failed ASSERT leaves only this check, so the loop over the cases still goes on to the
      // next path.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(r->content.find(needle), std::string::npos) << r->content.substr(0, 300);
    };
  };
  auto fails = [](std::string text) {
    return [text](const base::Result<CrawlSuccessResult>& r) {
      ASSERT_FALSE(r) << r->content.substr(0, 200);
      // Compares just the start of the message, leaving the details after it free to differ.
      EXPECT_EQ(r.error().message().substr(0, text.size()), text);
    };
  };
  const std::vector<C> cases = {
      {"/p/br", {}, ok_contains("brotli")},
      {"/p/gzip", {}, ok_contains("gzip label")},
      {"/p/BR", {}, ok_contains(" upper")},
      {"/p/badbr", {}, fails("read body failed: brotli:")},
      {"/p/missing", {}, fails("HTTP 404: 404 Not Found")},
      {"/p/gone", {}, fails("HTTP 410: 410 Gone")},
      {"/old", {}, ok_contains(kLong)},
      {"/tofile", {}, fails("request failed: ")},
      {"/p/big", {}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r) << r.error().message();
         EXPECT_EQ(r->content.find("TAILMARK"), std::string::npos);
         // Together with the cap below, this shows that the page was cut near 5 MiB and not much
         // earlier.
         EXPECT_GT(r->content.size(), 5000000u);
         EXPECT_LE(r->content.size(), kMaxBodyBytes);
       }},
      {"/p/text", {}, ok_contains(kLong + " second line")},
      {"/p/noise", {}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r) << r.error().message();
         // The two dropped paragraphs stood between three blank lines. All three remain, which
         // makes four newlines in a row.
         EXPECT_EQ(r->content, kLong + "\n\n\n\nend") << "blank lines around dropped lines add up";
       }},
      {"/p/short49", {}, fails("content too short (49 chars)")},
      {"/p/short50", {}, ok_contains(std::string(50, 'a'))},
      {"/p/empty", {}, fails("response contains invalid/binary content")},
      {"/p/binary", {}, fails("response contains invalid/binary content")},
      {"/p/octets", {}, fails("response contains invalid/binary content")},
      {"/p/octetsparam", {}, fails("response contains invalid/binary content")},
      {"/p/modal", {WithMainContentOnly()}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r) << r.error().message();
         // The nav, the div and the footer go. The html, body and main elements stay although
         // their classes look like page furniture, or the paragraph would be lost with them.
         EXPECT_EQ(r->content, kLong);
       }},
      {"/p/modal", {}, ok_contains("menu")},
      {"/p/deep", {}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r) << r.error().message();
         EXPECT_EQ(r->title, "Deep & wide");
         // The script splits the last text into two pieces, which are trimmed and joined with one
         // space. The title and the style rules do not show up in the content.
         EXPECT_EQ(r->content, kLong + " inner\u20AC tail");
         EXPECT_EQ(r->website, "127.0.0.1");
       }},
      {"/p/headtitle", {}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->title, "Head Title");
       }},
      {"/p/ogtitle", {}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(r->title, "OG");
       }},
      {"/p/desc", {}, [](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r);
         // 96 + 2 letters cut to 97, plus three dots, give a title of 100 bytes.
         EXPECT_EQ(r->title, std::string(96, 'd').insert(0, "dd").substr(0, 97) + "...")
             << "cut at a character boundary";
         EXPECT_TRUE(base::IsValidUtf8(r->title));
       }},
      {"/p/latin", {}, ok_contains("caf\xC3\xA9")},
      {"/p/koi8", {}, ok_contains("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")},
      {"/p/ctcharset", {}, ok_contains(" \xC3\xA9")},
      {"/p/utf16", {}, ok_contains(kLong)},
      {"/p/page", {WithURL("http://other.example/x"), WithDomain("docs.example.org")},
       [this](const base::Result<CrawlSuccessResult>& r) {
         ASSERT_TRUE(r);
         // WithURL does not replace the address that was fetched, whereas WithDomain does set the
         // website.
         EXPECT_EQ(r->url, server_->Url("/p/page"));
         EXPECT_EQ(r->website, "docs.example.org");
       }},
  };
  for (const auto& c : cases) {
    // Adds the path to any failure message, since the checks themselves do not know which page
    // they got.
    SCOPED_TRACE(c.path);
    c.check(Get(c.path, c.opts));
  }
}

TEST_F(PageTest, TimeLimitCoversRequestAndBody) {
  // The caller's context ends the fetch early, whether the head or the body is late.
  for (auto [path, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"/slowhead", "request failed: "}, {"/slowbody", "read body failed: "}}) {
    // 300 ms is far below the server's 2 s delay, so the deadline expires first on both routes.
    auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto r = ConvertURL(ctx, server_->Url(path), nullptr);
    // Called before the assertions, so that a failing ASSERT cannot skip it.
    cancel();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
    // The prefix tells which phase failed, and the deadline must still be recognisable as the
    // cause beneath it.
    EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().message();
    // The bound lies below the server's 2 s, so a fetch that waited for the server to finish would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << path;
  }
}

TEST_F(PageTest, OnlyHttpSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = ConvertURL(base::Ctx::Background(), url, nullptr);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message().substr(0, 16), "request failed: ") << url;
  }
  auto bad = ConvertURL(base::Ctx::Background(), "http://[::1", nullptr);
  ASSERT_FALSE(bad);
  // An unclosed bracket makes the URL itself malformed, which is reported differently from a
  // request that failed.
  EXPECT_EQ(bad.error().message().find("request failed"), std::string::npos) << bad.error().message();
}

TEST_F(PageTest, RelativeLinksUseTheDomainOption) {
  pages_["links"] = {Page("<p>" + kLong + " <a href=\"/doc/x\">x</a></p>")};
  auto r = Get("/p/links", {WithDomain("docs.example.org")});
  ASSERT_TRUE(r);
  // The option supplies only a host, and the link is completed with http and no port.
  EXPECT_NE(r->content.find("[x](http://docs.example.org/doc/x)"), std::string::npos) << r->content;
  auto own = Get("/p/links");
  ASSERT_TRUE(own);
  // Without the option, the page's own scheme, host and port.
  EXPECT_NE(own->content.find("[x](" + server_->Url("/doc/x") + ")"), std::string::npos) << own->content;
}

// A page reached through a redirect: its links keep the final page's host and port.
TEST_F(PageTest, RelativeLinksKeepTheFinalPagesPort) {
  // Listens on a second loopback address, so a link resolved against the first server would differ
  // in host as well as port.
  testkit::FakeServer other([](httplib::Server& s) {
    s.Get("/deep/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Page("<p>" + kLong + " <a href=\"/deep/lake.html\">lake</a></p>"), "text/html");
    });
  }, testkit::FakeServer::Options{.host = "127.0.0.2"});
  HopTo(other.Url("/deep/page.html"));
  auto r = Get("/hop");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->content.find("[lake](" + other.Url("/deep/lake.html") + ")"), std::string::npos) << r->content;
}

// A fetch for a loopback address may follow a redirect to another loopback host, but not
// to the metadata address; a fetch for a name that resolves to loopback connects nowhere.
TEST_F(PageTest, AddressRuleOnTheFirstRequestAndEveryRedirect) {
  // Raised on the server's thread. It is declared before the server so that it outlives the
  // handler that refers to it.
  std::atomic<int> second_hits{0};
  testkit::FakeServer second([&](httplib::Server& s) {
    s.Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
      ++second_hits;
      res.set_content(Page("<title>Second host</title><p>" + kLong + "</p>"), "text/html");
    });
  }, testkit::FakeServer::Options{.host = "127.0.0.2"});
  HopTo(second.Url("/secret"));
  auto same_class = Get("/hop");
  ASSERT_TRUE(same_class) << same_class.error().message();
  EXPECT_EQ(same_class->title, "Second host");

  // The starting address is the same loopback host as before; only the redirect target changes, so
  // the rule has to be applied to the hop too.
  HopTo("http://169.254.169.254/latest/meta-data/");
  auto metadata = Get("/hop");
  ASSERT_FALSE(metadata);
  EXPECT_THAT(metadata.error().message(), ::testing::HasSubstr("refused to connect to link-local address 169.254.169.254"));

  auto named = ConvertURL(base::Ctx::Background(), fmt::format("http://localhost:{}/secret", second.port()), nullptr);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message(), ::testing::StartsWith("request failed: "));
  // A plain connection failure would also start with "request failed: ", so this text is what
  // proves that the address was refused.
  EXPECT_THAT(named.error().message(), ::testing::HasSubstr("refused to connect to loopback address"));
  // The one hit comes from the permitted redirect; the fetch by name must not have added another.
  EXPECT_EQ(second_hits.load(), 1);
}

TEST(PageHelpers, EdgeCases) {
  EXPECT_EQ(ExtractWebsite("https://example.com:8443/a/b?c"), "example.com");
  // A missing scheme does not prevent the host from being found.
  EXPECT_EQ(ExtractWebsite("example.com/path"), "example.com");
  EXPECT_EQ(ExtractWebsite("http://[::1]:80/x"), "::1");
  EXPECT_EQ(ExtractWebsite(""), "");

  // Builds exactly one 1024-byte window: `nul` NULs, then `ctl` control bytes, then letters. The
  // two counts together must not exceed 1024.
  auto window = [](std::size_t nul, std::size_t ctl) {
    std::string s(1024, 'a');
    for (std::size_t i = 0; i < nul; ++i) s[i] = '\0';
    for (std::size_t i = 0; i < ctl; ++i) s[nul + i] = '\x01';
    return s;
  };
  // 5 % of 1024 is 51.2, so 52 NULs are too many and 51 pass.
  EXPECT_FALSE(IsValidUTF8Content(window(52, 0)));
  EXPECT_TRUE(IsValidUTF8Content(window(51, 0)));
  // 20 % of 1024 is 204.8, so the limit falls between 204 and 205 control bytes.
  EXPECT_FALSE(IsValidUTF8Content(window(0, 205)));
  EXPECT_TRUE(IsValidUTF8Content(window(0, 204)));
  // Tabs do not count as controls. The stray last byte is not valid UTF-8 and passes as well:
  // despite its name, the function does not validate the encoding.
  EXPECT_TRUE(IsValidUTF8Content(std::string(1000, '\t') + "\x7f\x80"));
  EXPECT_FALSE(IsValidUTF8Content(""));
  EXPECT_TRUE(IsValidUTF8Content(window(0, 0) + std::string(5000, '\0'))) << "only 1024 bytes count";

  EXPECT_EQ(CleanMarkdownContent("a\n\n\n\n\nb"), "a\n\n\nb");
  // Dropping the noise line leaves the blank lines on both sides of it, hence three newlines.
  EXPECT_EQ(CleanMarkdownContent("a\n\nSkip to Content\n\nb"), "a\n\n\nb");
  EXPECT_EQ(CleanMarkdownContent("  \n  keep  \n\n"), "keep");
  EXPECT_TRUE(IsNoisePattern("Accept All cookies"));
  EXPECT_TRUE(IsNoisePattern("LOADING..."));
  // The word alone is ordinary text; only with its dots is it noise.
  EXPECT_FALSE(IsNoisePattern("loading"));

  // The document stays in `d` until GetTitle has returned its own string, because the nodes belong
  // to it.
  auto title = [](std::string html) {
    auto d = ParseHTML(html);
    return GetTitle((*d)->root());
  };
  // A drawing's title never names the page; the head's title comes before any other.
  EXPECT_EQ(title("<title>a</title><svg><title>b</title></svg>"), "a");
  EXPECT_EQ(title("<svg><title>b</title></svg><h1>h</h1>"), "h");
  EXPECT_EQ(title("<title>x</title><p>t<math><title>m</title></math>"), "x");
  EXPECT_EQ(title("<head><title>a</title></head><body><p>t<title>b</title></body>"), "a");
  EXPECT_EQ(title("<body><p>t<title>b</title><title>c</title></body>"), "c")
      << "without a head title the last one wins";
  // A meta title wins over an h1 and is trimmed.
  EXPECT_EQ(title("<meta name=twitter:title content=' T '><h1>h</h1>"), "T");
  EXPECT_EQ(title("<h1> </h1><h1>x</h1>"), "") << "a blank h1 ends the search";
  // An h1 with nothing in it is passed over, unlike the one above, which holds a space.
  EXPECT_EQ(title("<h1></h1><h1>x <b>y</b></h1>"), "x y");

  // Text read from markup that was never parsed.
  struct Raw {
    std::string html, title, text;
  };
  // The rows cover inner spaces that are kept, tag names in any case, a ">" inside a quoted
  // attribute, a "<" that opens no tag, and markup cut off before its end. An unknown entity stays
  // as written, while numeric references to zero or beyond the Unicode range become U+FFFD.
  const std::vector<Raw> raw = {
      {"<p>a</p>\n <p> b  c </p>", "", "a b  c"},
      {"<TITLE>t &lt;1&gt;</TITLE><SCRIPT>x<y</SCRIPT><Style>s</Style>z", "t <1>", "z"},
      {"a<!-- <p>c</p> -->b<!doctype html>d", "", "a b d"},
      {"<a title=\"x>y\">link</a> 1 < 2 &unknown; &#65;&#x42;&#0;&#99999999;", "",
       "link 1 < 2 &unknown; AB\uFFFD\uFFFD"},
      {"<title>first</title><title>second</title>x", "first", "x"},
      {"text <p unterminated", "", "text"},
      {"<script>never closed", "", ""},
  };
  for (const Raw& c : raw) {
    RawPage p = ReadRawPage(c.html);
    EXPECT_EQ(p.title, c.title) << c.html;
    EXPECT_EQ(p.text, c.text) << c.html;
  }

  auto pruned = [](std::string html) {
    auto d = ParseHTML(html);
    RemoveNavigation((*d)->root());
    return GetTextContent((*d)->root());
  };
  // Matching inside words has a cost: "unavailable" contains "nav" and its div goes, though it is
  // no menu. The aside, form, svg and button carry no class or id and go as well.
  EXPECT_EQ(pruned("<div class=unavailable>a</div><div id=Shared>b</div><section class=content>c</section>"
                   "<aside>d</aside><form><p>e</p></form><svg><text>f</text></svg><button>g</button>"),
            "c")
      << "plain substring test, any letter case";
  // The exemption covers the four elements themselves, not what is in them: the paragraph with the
  // menu class is still removed from the article.
  EXPECT_EQ(pruned("<body class=modal-open><main id=sidebar-main><article class=social-post>"
                   "<p class=menu-note>x</p>y</article></main></body>"),
            "y")
      << "html, body, main and article always stay";

  auto text = [](std::string html) {
    auto d = ParseHTML(html);
    return GetTextContent((*d)->root());
  };
  EXPECT_EQ(text("<p> a </p><script>s</script><style>c</style><p>b\n</p>"), "a b");

  // The sniffing order: BOM, Content-Type, meta, UTF-8 check, windows-1252.
  EXPECT_EQ(SniffEncoding("\xEF\xBB\xBFx", "text/html; charset=koi8-r").encoding, "utf-8");
  // The header outranks the meta tag, and the latin1 label stands for windows-1252, as in the
  // web's encoding standard.
  EXPECT_EQ(SniffEncoding("<meta charset=koi8-r>", "text/html; charset=latin1").encoding, "windows-1252");
  EXPECT_EQ(SniffEncoding("<meta http-equiv=Content-Type content=\"text/html; charset=shift_jis\">", "").encoding,
            "shift_jis");
  // A meta tag that can be read as ASCII cannot stand in a UTF-16 document, so the label is taken
  // as UTF-8.
  EXPECT_EQ(SniffEncoding("<meta charset=utf-16>", "").encoding, "utf-8");
  // An unknown label is ignored and the search goes on; here the bytes then prove to be valid
  // UTF-8.
  EXPECT_EQ(SniffEncoding("<meta charset=bogus>caf\xC3\xA9", "").encoding, "utf-8");
  EXPECT_EQ(SniffEncoding("caf\xE9!", "text/html; charset=bogus").encoding, "windows-1252");
  // 1023 letters and the first byte of a two-byte character fill 1024 bytes. The second byte may
  // lie just past the window, so the cut does not count against UTF-8.
  EXPECT_EQ(SniffEncoding(std::string(1023, 'a') + "\xC3", "").encoding, "utf-8") << "cut sequence at the window end";
  // With the whole body at hand nothing can follow, so the same unfinished sequence is an error
  // and the fallback applies.
  EXPECT_EQ(SniffEncoding("caf\xC3", "", /*whole_body=*/true).encoding, "windows-1252");
}

}  // namespace
}  // namespace pelto::htmltomarkdown
