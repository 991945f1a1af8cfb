/*
 * Sends a text query to the Brave or DuckDuckGo API and turns the JSON reply into a
 * UniformSearchResponse. Both Query methods take the same path: check the configuration, build a
 * sorted query string, exchange it through Send, decode the body into the wire records, and
 * convert those with MakeResult. Send turns transport failures and any status but 200 into errors.
 * Brave alone asks for gzip, so its Query also inflates the body before decoding. The providers
 * hold only strings set at construction, and Query is const, so calls share no changing state.
 */
#include "search/providers.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "htmltomarkdown/url.h"
#include "net/http.h"

namespace pelto::search {
namespace {

// Limit put on each request by Send; a deadline in the caller's context can end the exchange
// sooner.
constexpr auto kSearchTimeout = std::chrono::seconds(30);

// --- wire records: only the members read here ---

struct BraveWebResult {
  std::string title{};
  std::string url{};
  std::string description{};
};
PELTO_JSON(BraveWebResult, PELTO_FIELD(title, "title"), PELTO_FIELD(url, "url"),
           PELTO_FIELD(description, "description"))

struct BraveWeb {
  std::vector<BraveWebResult> results{};
};
PELTO_JSON(BraveWeb, PELTO_FIELD(results, "results"))

struct BraveAnswer {
  BraveWeb web{};
};
PELTO_JSON(BraveAnswer, PELTO_FIELD(web, "web"))

struct DuckDuckGoIcon {
  std::string url{};
};
PELTO_JSON(DuckDuckGoIcon, PELTO_FIELD(url, "URL"))

struct DuckDuckGoTopic {
  std::string first_url{};
  std::string text{};
  std::string result{};
  DuckDuckGoIcon icon{};
};
PELTO_JSON(DuckDuckGoTopic, PELTO_FIELD(first_url, "FirstURL"), PELTO_FIELD(text, "Text"),
           PELTO_FIELD(result, "Result"), PELTO_FIELD(icon, "Icon"))

struct DuckDuckGoTopicGroup {
  std::string name{};
  std::vector<DuckDuckGoTopic> topics{};
};
PELTO_JSON(DuckDuckGoTopicGroup, PELTO_FIELD(name, "Name"), PELTO_FIELD(topics, "Topics"))

struct DuckDuckGoAnswer {
  std::string abstract{};
  std::string abstract_text{};
  std::string abstract_source{};
  std::string abstract_url{};
  std::string heading{};
  // Kept as raw JSON because one list mixes shapes; an element that fits neither is skipped in
  // Query instead of failing the whole answer.
  std::vector<base::Json> related_topics{};  // topics and topic groups, told apart one by one
  std::vector<DuckDuckGoTopic> results{};    // decoded so a malformed list fails, never used
};
PELTO_JSON(DuckDuckGoAnswer, PELTO_FIELD(abstract, "Abstract"), PELTO_FIELD(abstract_text, "AbstractText"),
           PELTO_FIELD(abstract_source, "AbstractSource"), PELTO_FIELD(abstract_url, "AbstractURL"),
           PELTO_FIELD(heading, "Heading"), PELTO_FIELD(related_topics, "RelatedTopics"),
           PELTO_FIELD(results, "Results"))

// --- helpers ---

std::string Origin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

// application/x-www-form-urlencoded with the keys in alphabetical order.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> values) {
  // Pairs compare by key, then value, so insertion order does not matter: "freshness" is appended
  // last by Brave's Query yet lands between "count" and "q".
  std::sort(values.begin(), values.end());
  std::string out{};
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += htmltomarkdown::QueryEscape(k);
    out += '=';
    out += htmltomarkdown::QueryEscape(v);
  }
  return out;
}

std::string Hostname(std::string_view url) {
  auto u = htmltomarkdown::ParseUrl(url);
  return u ? u->Hostname() : std::string();
}

// Refuses what the client would not send: no origin configured, or one that is no
// http(s) URL.
base::Status CheckEndpoint(std::string_view url, std::string_view setting) {
  // Tested apart from the parse so that the message can name the setting to fill in.
  if (url.empty()) return base::Fail(fmt::format("no origin configured (setting {})", setting));
  auto u = htmltomarkdown::ParseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Fail(fmt::format("parse \"{}\": not an http or https URL", net::RedactUrl(url)));
  }
  return base::Ok();
}

// The fixed part of a gzip member's header: magic bytes and the deflate method.
base::Status CheckGzipHeader(std::string_view in) {
  // The length test must precede the indexing below. An empty body gives "EOF", one of 1 to 9
  // bytes "unexpected EOF".
  if (in.size() < 10) return base::Fail(in.empty() ? "EOF" : "unexpected EOF");
  // The casts matter where char is signed: 0x8b would read as a negative number and never match.
  if (static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) {
    return base::Fail("gzip: invalid header");
  }
  return base::Ok();
}

base::Result<std::string> InflateGzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of a zlib one. Once this
  // succeeds, each way out of the function has to call inflateEnd.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot start the decoder");
  std::string out{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before rc is looked at, since the call that reports Z_STREAM_END can also deliver
    // the last bytes.
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Concatenated members form one stream.
      if (zs.avail_in == 0) break;
      // The reset keeps the gzip mode and the input position, so decoding resumes at the next
      // member. Left-over bytes that start no gzip member end in the error exit below.
      if (inflateReset(&zs) != Z_OK) break;
      continue;
    }
    if (rc == Z_OK) continue;
    // The output buffer is fresh each round, so no progress with no input left means the data
    // stopped before the end of the stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return base::Fail("unexpected EOF");
    }
    std::string why = zs.msg ? zs.msg : "invalid data";
    inflateEnd(&zs);
    return base::Fail("gzip: " + why);
  }
  inflateEnd(&zs);
  return out;
}

// duration_cast truncates toward zero, so a partial millisecond is dropped.
std::int64_t Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The exchange both providers share; `provider` names the status failure.
base::Result<net::Response> Send(const base::Ctx& ctx, std::string url, net::Headers headers, std::string_view provider) {
  net::Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = kSearchTimeout;
  auto resp = net::Do(ctx, req);
  // Errorf wraps the cause instead of flattening it, so a caller can still test for
  // base::kErrDeadlineExceeded behind the prefix.
  if (!resp) return base::Fail(base::Errorf("failed to execute request: {}", resp.error()));
  // Other success codes, such as 204, count as failures too.
  if (resp->status != 200) {
    // An error body that came compressed is shown as text where it can be.
    std::string_view body = resp->body;
    // Declared outside the if because `body` may point into it until the message is formatted. A
    // body that cannot be inflated is quoted as it came.
    std::string inflated;
    if (resp->headers.Value("Content-Encoding") == "gzip" && CheckGzipHeader(body)) {
      if (auto text = InflateGzip(body)) {
        inflated = std::move(*text);
        body = inflated;
      }
    }
    return base::Fail(fmt::format("{} API returned status {}: {}", provider, resp->status, body));
  }
  return resp;
}

UniformSearchResult MakeResult(std::string title, std::string content, std::string url, std::string engine,
                               double score) {
  // Designated initializers run in member order: parsed_url is declared before url, so Hostname
  // reads the string before it is moved away.
  UniformSearchResult r{
      .category = "general",
      .content = std::move(content),
      .engines = {std::move(engine)},
      .parsed_url = Hostname(url),
      .score = score,
      .title = std::move(title),
      .url = std::move(url),
  };
  return r;
}

UniformSearchResult TopicResult(const DuckDuckGoTopic& t, double score) {
  std::string title = t.text;
  // Only the title is shortened; the content keeps the full text. A 150-byte ASCII text gives a
  // title of 100 bytes plus "...", 103 in all. The cut view points into `title`, so it is copied
  // into a new string before the assignment.
  if (title.size() > kTopicTitleBytes) title = std::string(CutAtCharBoundary(title, kTopicTitleBytes)) + "...";
  return MakeResult(std::move(title), t.text, t.first_url, "duckduckgo", score);
}

}  // namespace

std::string_view CutAtCharBoundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte to be dropped, and it exists because the text is longer than
  // max_bytes. If it is a continuation byte, the cut would split a character.
  std::size_t cut = max_bytes;
  // A character has at most three continuation bytes; stray ones in broken text stop the walk.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  // Still on a continuation byte after the walk means the text is not valid UTF-8 here, so the
  // plain byte limit is used.
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max_bytes;
  return text.substr(0, cut);
}

// "anytime", an empty string and unknown values all give "", for which Query sends no "freshness"
// key.
std::string BraveFreshness(std::string_view time_range) {
  if (time_range == "day") return "pd";
  if (time_range == "week") return "pw";
  if (time_range == "month") return "pm";
  if (time_range == "year") return "py";
  return "";
}

// --- Brave ---

BraveProvider::BraveProvider(std::string api_key, std::string_view origin) : api_key_(std::move(api_key)) {
  // Without an origin the URL must stay empty: the path alone would hide the missing setting from
  // CheckEndpoint.
  if (!origin.empty()) base_url_ = Origin(origin) + "/res/v1";
}

base::Result<UniformSearchResponse> BraveProvider::Query(const base::Ctx& ctx, std::string_view query,
                                                         const SearchParams* params) const {
  if (api_key_.empty()) return base::Fail("BRAVE_SEARCH_API_KEY environment variable not set");
  if (auto bad = CheckEndpoint(base_url_, "brave_search_base_url"); !bad) {
    return base::Fail(base::Errorf("failed to create request: {}", bad.error()));
  }
  std::vector<std::pair<std::string, std::string>> form = {
      {"q", std::string(query)}, {"count", std::to_string(kBraveResultCount)}, {"result_filter", "web"}};
  if (params != nullptr) {
    if (auto f = BraveFreshness(params->search_time_range); !f.empty()) form.emplace_back("freshness", f);
  }
  // The token goes in this header only, and only to this origin: redirects are not followed.
  net::Headers headers{{"Accept", "application/json"}, {"Accept-Encoding", "gzip"}, {"X-Subscription-Token", api_key_}};
  // A failure from Send is returned as it is, with no further prefix.
  PELTO_ASSIGN_OR_RETURN(auto resp, Send(ctx, base_url_ + "/web/search?" + EncodeForm(std::move(form)),
                                         std::move(headers), "brave"));

  std::string body = std::move(resp.body);
  if (resp.headers.Value("Content-Encoding") == "gzip") {
    // Checked before inflating so that a body that is no gzip at all and one damaged further on
    // get different messages.
    if (auto head = CheckGzipHeader(body); !head) {
      return base::Fail(base::Errorf("failed to create gzip reader: {}", head.error()));
    }
    auto inflated = InflateGzip(body);
    if (!inflated) return base::Fail(base::Errorf("failed to decode response: {}", inflated.error()));
    body = std::move(*inflated);
  }
  auto answer = base::FromJsonText<BraveAnswer>(body);
  if (!answer) return base::Fail(base::Errorf("failed to decode response: {}", answer.error()));

  UniformSearchResponse out{.cost_time = Millis(resp.head_time), .query = std::string(query)};
  out.results.reserve(answer->web.results.size());
  // The strings are moved out of the decoded answer, which is not read again. Results keep Brave's
  // order and share one score.
  for (auto& r : answer->web.results) {
    out.results.push_back(MakeResult(std::move(r.title), std::move(r.description), std::move(r.url), Name(), 1.0));
  }
  out.result_numbers = static_cast<int>(out.results.size());
  return out;
}

// --- DuckDuckGo ---

DuckDuckGoProvider::DuckDuckGoProvider(std::string_view origin) : base_url_(Origin(origin)) {}

base::Result<UniformSearchResponse> DuckDuckGoProvider::Query(const base::Ctx& ctx, std::string_view query,
                                                              const SearchParams*) const {
  if (auto bad = CheckEndpoint(base_url_, "duckduckgo_base_url"); !bad) {
    return base::Fail(base::Errorf("failed to create request: {}", bad.error()));
  }
  std::string url = base_url_ + "?" +
                    EncodeForm({{"q", std::string(query)}, {"format", "json"}, {"no_html", "1"}, {"skip_disambig", "1"}});
  net::Headers headers{{"Accept", "application/json"}, {"User-Agent", "Selvarin/1.0"}};
  PELTO_ASSIGN_OR_RETURN(auto resp, Send(ctx, std::move(url), std::move(headers), "duckduckgo"));
  auto answer = base::FromJsonText<DuckDuckGoAnswer>(resp.body);
  if (!answer) return base::Fail(base::Errorf("failed to decode response: {}", answer.error()));

  UniformSearchResponse out{.cost_time = Millis(resp.head_time), .query = std::string(query)};
  // Placed first, so the cap at the end cannot drop it.
  if (!answer->abstract_text.empty() && !answer->abstract_url.empty()) {
    out.results.push_back(MakeResult(answer->heading, answer->abstract_text, answer->abstract_url, Name(), 1.0));
  }
  for (const auto& raw : answer->related_topics) {
    DuckDuckGoTopic topic;
    // A group has no FirstURL, so it fails this test and is tried as a group next.
    if (base::FromJson(raw, topic) && !topic.first_url.empty()) {
      out.results.push_back(TopicResult(topic, 0.8));
      continue;
    }
    DuckDuckGoTopicGroup group;
    // A bare string fits neither shape and is skipped; an entry with no URL and no topics passes
    // as an empty group and adds nothing.
    if (!base::FromJson(raw, group)) continue;
    for (const auto& t : group.topics) {
      if (!t.first_url.empty()) out.results.push_back(TopicResult(t, 0.7));
    }
  }
  // Keeps the earliest entries: an abstract and 20 topics make 21 results, cut to the abstract and
  // the first 14 topics. The count is taken afterwards so that it matches the list.
  if (out.results.size() > kMaxDuckDuckGoResults) out.results.resize(kMaxDuckDuckGoResults);
  out.result_numbers = static_cast<int>(out.results.size());
  return out;
}

}  // namespace pelto::search
