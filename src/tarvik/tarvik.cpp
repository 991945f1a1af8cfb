/*
 * Runs a download as a chain of steps in which each step picks the next. Client::Do runs them on
 * the caller's thread up to the opened writer: looking at the local file, probing with HEAD where
 * a resume or a file name depends on it, and sending the GET. A copy thread then moves the body,
 * sets the file time and verifies the checksum. Both threads work on one Response, whose State
 * carries the atomic counters and the flag that announces completion.
 */
#include "tarvik/tarvik.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <botan/hash.h>
#include <fmt/format.h>

#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"

namespace pelto::tarvik {

namespace fs = std::filesystem;

namespace {

// Only ENOENT counts as missing; other failures, such as denied access, are reported instead of
// being taken for a free path.
bool IsMissing(const base::Error& e) {
  const auto* fs_error = e.As<base::FsError>();
  return fs_error != nullptr && fs_error->code == ENOENT;
}

// "scheme://host[:port]" of an URL, lower-cased; empty when it has none.
std::string Origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == url.npos) return {};
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // The last '@' ends the user info, so "u:p@q@Host:80" leaves "Host:80".
  if (auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
  return base::ToLower(std::string(url.substr(0, scheme_end + 3)) + std::string(authority));
}

// The path of an URL, without query and fragment.
std::string UrlPath(std::string_view url) {
  auto scheme_end = url.find("://");
  // The scheme goes first, since its own slashes would otherwise be taken for the start of the
  // path.
  if (scheme_end != url.npos) url.remove_prefix(scheme_end + 3);
  auto slash = url.find('/');
  if (slash == url.npos) return "/";
  auto path = url.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

// Turns %XX into one byte and copies anything else as it stands: "a%20b%" becomes "a b%", as the
// final '%' has no two hex digits after it. The result may hold a NUL, which GuessFilename
// rejects.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The "filename" parameter of a Content-Disposition value, when it parses.
std::optional<std::string> DispositionFilename(std::string_view value) {
  // An empty type, a parameter without '=' or an unclosed quote ends the parse with nullopt. Keys
  // match in any letter case, and "filename*" is passed over as a different key.
  auto semi = value.find(';');
  if (semi == value.npos || base::TrimSpace(value.substr(0, semi)).empty()) return std::nullopt;
  value.remove_prefix(semi + 1);
  while (!value.empty()) {
    auto eq = value.find('=');
    if (eq == value.npos) return std::nullopt;
    auto key = base::ToLower(base::TrimSpace(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    value = base::TrimSpace(value);
    std::string param;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote doesn't end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        param += value[i];
      }
      if (i >= value.size()) return std::nullopt;
      value.remove_prefix(i + 1);
      auto next = value.find(';');
      value = next == value.npos ? std::string_view() : value.substr(next + 1);
    } else {
      auto next = value.find(';');
      param = std::string(base::TrimSpace(value.substr(0, next)));
      value = next == value.npos ? std::string_view() : value.substr(next + 1);
    }
    if (key == "filename") return param;
  }
  return std::nullopt;
}

// The last element of the cleaned path "/" + name.
std::string CleanBase(std::string_view name) {
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part == "..") {
      // At the root ".." has nothing to remove, so "../../a/../b.bin" ends as "b.bin".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == rest.npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts.empty() ? "/" : std::string(parts.back());
}

// Takes the name from the address that answered, unless a Content-Disposition header yields one.
// Only the last element of the cleaned path is kept, so directories named by the server don't
// reach the local path.
base::Result<std::string> GuessFilename(const net::Response& head) {
  std::string name = PercentDecode(UrlPath(head.url));
  if (auto cd = head.headers.Get("Content-Disposition")) {
    if (auto f = DispositionFilename(*cd)) name = *f;
  }
  if (name.empty() || name.back() == '/' || name.find('\0') != name.npos) return base::Fail(kErrNoFilename);
  auto base_name = CleanBase(name);
  if (base_name.empty() || base_name == "." || base_name == "/") return base::Fail(kErrNoFilename);
  return base_name;
}

// Gives -1 for a missing, malformed or negative value, which keeps an unknown length apart from a
// real length of 0.
int64_t ContentLength(const net::Headers& headers) {
  auto v = headers.Get("Content-Length");
  if (!v) return -1;
  auto n = base::ParseInt(base::TrimSpace(*v));
  return n && *n >= 0 ? *n : -1;
}

// A bare name such as "a.bin" has no parent and needs nothing made. Only a missing directory is
// created; another Stat error, or something else in its place, is a failure.
base::Status Mkdirp(const base::FileSystem& files, const std::string& destination) {
  auto dir = fs::path(destination).parent_path().string();
  if (dir.empty()) return base::Ok();
  auto st = files.Stat(dir);
  if (!st && !IsMissing(st.error())) return base::Fail(base::Errorf("error checking destination directory: {}", st.error()));
  if (!st) {
    if (auto made = files.MkdirAll(dir, 0777); !made) {
      return base::Fail(base::Errorf("error creating destination directory: {}", made.error()));
    }
    return base::Ok();
  }
  if (!st->is_dir) return base::Fail(fmt::format("destination path exists and is not a directory: {}", dir));
  return base::Ok();
}

// Day name, day, month name, year, time and "GMT".
std::optional<time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last format item, so this check is what rejects trailing text.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, whereas mktime would shift them by the local zone.
  return ::timegm(&tm);
}

class BotanHash final : public Hash {
 public:
  explicit BotanHash(std::unique_ptr<Botan::HashFunction> h) : h_(std::move(h)) {}
  void Write(std::string_view bytes) override { h_->update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // Returns the digest as raw bytes, not hex text. Botan's final() also resets the object, so
  // later writes start a new digest.
  std::string Sum() override {
    auto d = h_->final();
    return std::string(d.begin(), d.end());
  }

 private:
  std::unique_ptr<Botan::HashFunction> h_;
};

class NetBody final : public HTTPBody {
 public:
  explicit NetBody(net::BodyStream stream) : stream_(std::move(stream)) {}
  base::Result<std::optional<std::string>> Next() override { return stream_.Next(); }

 private:
  net::BodyStream stream_;
};

class StandardHTTPClient final : public HTTPClient {
 public:
  explicit StandardHTTPClient(StandardClientOptions options) : options_(options) {}
  base::Result<HTTPResponse> Do(const base::Ctx& ctx, const net::Request& request) override {
    // Redirects and both timeouts are set on the copy whatever the caller's request holds:
    // stall_limit becomes the idle timeout and the overall timeout becomes zero.
    net::Request r = request;
    r.follow_redirects = true;
    r.timeout = base::Duration::zero();
    r.idle_timeout = options_.stall_limit;
    PELTO_ASSIGN_OR_RETURN(auto stream, net::Open(ctx, std::move(r)));
    // These fields are copied out before the stream moves into the body. The method is the
    // request's, which is how ReadResponse tells a HEAD answer from a GET.
    HTTPResponse out{.status = stream.response().status,
                     .headers = stream.response().headers,
                     .url = stream.response().url,
                     .method = request.method};
    out.body = std::make_unique<NetBody>(std::move(stream));
    return out;
  }

 private:
  StandardClientOptions options_;
};

}  // namespace

// The number is attached as a detail, so a caller needn't read it out of the message.
base::Error NewStatusCodeError(int code) {
  return base::Error(fmt::format("server returned {} {}", code, base::HttpStatusText(code)))
      .WithDetail(StatusCodeError{.code = code});
}

std::shared_ptr<HTTPClient> NewStandardHTTPClient(StandardClientOptions options) {
  return std::make_shared<StandardHTTPClient>(options);
}

std::unique_ptr<Hash> NewSHA256() { return std::make_unique<BotanHash>(Botan::HashFunction::create_or_throw("SHA-256")); }

// The sum must be raw digest bytes as Hash::Sum returns them, 32 for SHA-256; a hex string
// wouldn't match.
void Request::SetChecksum(std::shared_ptr<Hash> h, std::string sum, bool delete_on_error_) {
  hash = std::move(h);
  checksum = std::move(sum);
  delete_on_error = delete_on_error_;
}

const base::Ctx& Request::Context() const {
  // Static because a reference is returned, which has to outlive the call.
  static const base::Ctx background = base::Ctx::Background();
  return ctx ? *ctx : background;
}

Request Request::WithContext(base::Ctx c) const {
  Request copy = *this;
  copy.ctx = std::move(c);
  return copy;
}

base::Result<Request> NewRequest(std::string destination, std::string url) {
  auto scheme_end = url.find("://");
  // Without a host, Origin is just the scheme and "://", 4 + 3 = 7 characters for "http", and the
  // size test rejects it.
  if (scheme_end == std::string::npos || scheme_end == 0 || Origin(url).size() <= scheme_end + 3) {
    return base::Fail(fmt::format("parse \"{}\": invalid URL", net::RedactUrl(url)));
  }
  Request r;
  r.http_request.method = "GET";
  r.http_request.url = std::move(url);
  r.http_request.user_agent.clear();  // the client's agent unless the caller sets one
  // An empty destination becomes the current directory, so StatFileInfo clears the name and the
  // server's answer supplies it.
  r.filename = destination.empty() ? "." : std::move(destination);
  return r;
}

// One download's steps. Each step returns the next one; kNone ends a run of steps.
struct Response::State {
  base::Mutex mu;
  base::CondVar done_cv;
  bool done PELTO_GUARDED_BY(mu) = false;
  base::CancelFunc cancel{};
  // The steps write this without the lock, before CloseResponse sets done under mu; Err reads it
  // only once done is true.
  std::optional<base::Error> err{};
  // Total length including resumed bytes, or -1 when the answer gave none.
  std::atomic<int64_t> size{0};
  // Bytes moved by this run only; atomic because the copy thread writes it while the watcher and
  // callers read it.
  std::atomic<int64_t> transferred{0};
  // Set with the gauge in OpenWriter, before the copy thread starts, and not changed afterwards.
  bool has_transfer = false;
  std::unique_ptr<bps::Gauge> gauge{};
  std::thread copier{};
};

Response::Response() : state_(std::make_unique<State>()) {}

// Carries one Response through its steps. For a directory that already holds a partial file the
// path is stat, HEAD, read, stat again with the name known, validate, GET, read and open; a second
// Loop call then copies, checks and closes. A failing step stores its error and goes to
// kCloseResponse, which wakes the waiters in Err.
class Run {
 public:
  enum class Step {
    kNone,
    kStatFileInfo,
    kValidateLocal,
    kHeadRequest,
    kGetRequest,
    kReadResponse,
    kOpenWriter,
    kCopyFile,
    kChecksumFile,
    kCloseResponse
  };

  Run(const Client& client, Response& resp, base::Ctx ctx)
      : client_(client),
        files_(client.file_system != nullptr ? *client.file_system : base::RealFileSystem()),
        r_(resp),
        ctx_(std::move(ctx)) {}

  void Loop(Step step) {
    while (step != Step::kNone) {
      // Cancellation is noticed between steps and puts closing in place of the step that was due.
      // CloseResponse cancels this same context, so the completeness check keeps a finished run
      // from being closed twice.
      if (ctx_.done()) {
        if (r_.IsComplete()) return;
        Fail(*ctx_.err());
        step = Step::kCloseResponse;
      }
      step = Execute(step);
    }
  }

 private:
  Step Execute(Step step) {
    switch (step) {
      case Step::kStatFileInfo: return StatFileInfo();
      case Step::kValidateLocal: return ValidateLocal();
      case Step::kHeadRequest: return HeadRequest();
      case Step::kGetRequest: return GetRequest();
      case Step::kReadResponse: return ReadResponse();
      case Step::kOpenWriter: return OpenWriter();
      case Step::kCopyFile: return CopyFile();
      case Step::kChecksumFile: return ChecksumFile();
      case Step::kCloseResponse: return CloseResponse();
      case Step::kNone: break;
    }
    return Step::kNone;
  }

  void Fail(base::Error e) { r_.state_->err = std::move(e); }
  Step FailWith(base::Error e) {
    Fail(std::move(e));
    return Step::kCloseResponse;
  }

  Step StatFileInfo() {
    if (r_.request.no_store || r_.filename.empty()) return Step::kHeadRequest;
    auto st = files_.Stat(r_.filename);
    if (!st) {
      if (IsMissing(st.error())) return Step::kHeadRequest;
      return FailWith(st.error());
    }
    if (st->is_dir) {
      // The name must now come from the response; ReadResponse joins it to request.filename, which
      // still holds the directory.
      r_.filename.clear();
      return Step::kHeadRequest;
    }
    local_size_ = st->size;
    return Step::kValidateLocal;
  }

  // Weighs the local file against the length given in the request, or else in the HEAD answer.
  // With 1000 expected, 1000 local bytes skip the transfer and go to the checksum, and 300 ask for
  // "bytes=300-" if the server takes ranges. With 1200 the run fails, unless no_resume asks for a
  // fresh copy.
  Step ValidateLocal() {
    if (r_.request.skip_existing) return FailWith(kErrFileExists);
    int64_t expected = r_.request.size;
    if (expected == 0 && head_) expected = ContentLength(head_->headers);
    if (expected == 0) return Step::kHeadRequest;
    if (expected == *local_size_) {
      r_.did_resume = true;
      r_.bytes_resumed_ = *local_size_;
      r_.state_->size.store(expected);
      return Step::kChecksumFile;
    }
    if (r_.request.no_resume) return Step::kGetRequest;
    // An unknown remote length of -1 passes this test, so a resume can still be tried.
    if (expected >= 0 && expected < *local_size_) return FailWith(kErrBadLength);
    if (r_.can_resume) {
      r_.request.http_request.headers.Set("Range", fmt::format("bytes={}-", *local_size_));
      r_.did_resume = true;
      r_.bytes_resumed_ = *local_size_;
      return Step::kGetRequest;
    }
    return Step::kHeadRequest;
  }

  Step HeadRequest() {
    // One probe per run: StatFileInfo and ValidateLocal can lead back here after the HEAD answer,
    // and then the GET is due.
    if (probed_) return Step::kGetRequest;
    probed_ = true;
    // With a known name and no local file there is nothing to resume, so the probe is left out.
    if (r_.request.no_resume || (!r_.filename.empty() && !local_size_)) return Step::kGetRequest;
    net::Request head = r_.request.http_request;
    head.method = "HEAD";
    auto resp = Send(head);
    if (!resp) return FailWith(resp.error());
    resp->body.reset();
    // A refused HEAD isn't fatal, since some servers answer only GET.
    if (resp->status != 200) return Step::kGetRequest;
    // Later requests go straight to the address that answered; a credential meant for
    // the first host stays behind when that is another one.
    if (Origin(resp->url) != Origin(r_.request.http_request.url)) {
      r_.request.http_request.headers.Del("Authorization");
      r_.request.http_request.headers.Del("Cookie");
    }
    r_.request.http_request.url = resp->url;
    Keep(std::move(*resp));
    return Step::kReadResponse;
  }

  Step GetRequest() {
    auto resp = Send(r_.request.http_request);
    if (!resp) return FailWith(resp.error());
    int status = resp->status;
    // Keep runs before the status test, so http_response is filled in even when the status fails
    // the download.
    Keep(std::move(*resp));
    if (!r_.request.ignore_bad_status_codes && (status < 200 || status > 299)) {
      return FailWith(NewStatusCodeError(status));
    }
    // A server that ignored the range sends the whole file: start it again.
    if (r_.did_resume && r_.request.http_request.headers.Has("Range") && status != 206) {
      // Both are cleared so that OpenWriter doesn't append and ReadResponse doesn't add the old
      // bytes to the length.
      r_.did_resume = false;
      r_.bytes_resumed_ = 0;
    }
    return Step::kReadResponse;
  }

  Step ReadResponse() {
    int64_t length = ContentLength(head_->headers);
    if (length >= 0) {
      // A range answer announces only the rest: 700 with 300 resumed makes 1000, which is what
      // request.size is compared with.
      length += r_.bytes_resumed_;
      if (r_.request.size > 0 && r_.request.size != length) {
        r_.state_->size.store(length);
        return FailWith(kErrBadLength);
      }
    }
    r_.state_->size.store(length);
    if (r_.filename.empty()) {
      auto name = GuessFilename(*head_);
      if (!name) return FailWith(name.error());
      r_.filename = (fs::path(r_.request.filename) / *name).string();
    }
    // A HEAD answer settles the name, so the local file is looked at again before the GET is sent.
    if (!r_.request.no_store && head_method_ == "HEAD") {
      r_.can_resume = head_->headers.Value("Accept-Ranges") == "bytes";
      return Step::kStatFileInfo;
    }
    return Step::kOpenWriter;
  }

  // Last step on the caller's thread: its kNone ends the first Loop with the response still
  // incomplete, which makes Client::Do start the copy thread.
  Step OpenWriter() {
    if (!r_.request.no_store && !r_.request.no_create_directories) {
      if (auto ok = Mkdirp(files_, r_.filename); !ok) return FailWith(ok.error());
    }
    if (!r_.request.no_store) {
      // A resume appends to the local file; otherwise writing starts at its start.
      auto file = files_.Open(r_.filename, {.write = true,
                                            .create = !local_size_,
                                            .append = local_size_ && r_.did_resume,
                                            .perm = 0666});
      if (!file) return FailWith(file.error());
      file_ = std::move(*file);
    }
    buffer_size_ = r_.request.buffer_size != 0 ? r_.request.buffer_size : client_.buffer_size;
    // The request's size wins over the client's; with both at 0, writes are at most 32 * 1024 =
    // 32768 bytes.
    if (buffer_size_ < 1) buffer_size_ = 32 * 1024;
    r_.state_->gauge = bps::NewSMA(6);
    r_.state_->has_transfer = true;
    return Step::kNone;
  }

 public:
  Step CopyFile() {
    if (r_.IsComplete()) return Step::kNone;
    if (r_.request.before_copy) {
      if (auto ok = r_.request.before_copy(r_); !ok) return FailWith(ok.error());
    }
    // The old content is cut here and not at opening, so a failing before_copy leaves it in place.
    // Without the cut, 300 new bytes over a 900-byte file would keep 600 old ones.
    if (local_size_ && !r_.did_resume && file_) (void)file_->Truncate(0);
    auto copied = Copy();
    if (!copied) return FailWith(copied.error());
    // Closed before the time is set, because a later write would move the modification time again.
    if (file_) {
      (void)file_->Close();
      file_.reset();
    }
    if (!r_.request.no_store && !r_.request.ignore_remote_time) {
      if (auto ok = SetLastModified(); !ok) return FailWith(ok.error());
    }
    // The length was unknown until now, so the check against request.size that ReadResponse
    // couldn't make happens here.
    if (r_.state_->size.load() < 0) {
      int64_t total = r_.bytes_resumed_ + *copied;
      r_.state_->size.store(total);
      if (r_.request.size > 0 && r_.request.size != total) return FailWith(kErrBadLength);
    }
    if (r_.request.after_copy) {
      if (auto ok = r_.request.after_copy(r_); !ok) return FailWith(ok.error());
    }
    return Step::kChecksumFile;
  }

 private:
  // Returns the bytes moved by this call, without resumed ones, while a second thread samples the
  // counter for the gauge.
  base::Result<int64_t> Copy() {
    auto [copy_ctx, stop_watch] = base::WithCancel(ctx_);
    std::thread watcher([&, c = copy_ctx] {
      base::NameThisThread("transfer rate");
      bps::Watch(c, *r_.state_->gauge, [this] { return r_.state_->transferred.load(); }, std::chrono::seconds(1));
    });
    // Stops and joins the watcher on the early returns too, as destroying a joinable std::thread
    // terminates the program. It must be declared after watcher, so that it is destroyed first.
    struct Join {
      base::CancelFunc& stop;
      std::thread& t;
      ~Join() {
        stop();
        t.join();
      }
    } join{.stop = stop_watch, .t = watcher};

    int64_t total = 0;
    std::string pending;
    while (true) {
      if (ctx_.done()) return base::Fail(*ctx_.err());
      auto piece = body_->Next();
      if (!piece) return base::Fail(piece.error());
      if (!*piece) return total;
      // Pieces are written in buffer-sized writes so a limiter meters them evenly.
      std::string_view data = **piece;
      while (!data.empty()) {
        // A piece of 100000 bytes with a 32768 limit goes out as three full chunks and one of
        // 1696.
        auto chunk = data.substr(0, static_cast<size_t>(buffer_size_));
        data.remove_prefix(chunk.size());
        if (file_) {
          PELTO_TRY(file_->Write(chunk));
          total += static_cast<int64_t>(chunk.size());
          r_.state_->transferred.store(total);
        } else {
          r_.store_buffer_.append(chunk);
          total += static_cast<int64_t>(chunk.size());
          r_.state_->transferred.store(total);
        }
        if (r_.request.rate_limiter) PELTO_TRY(r_.request.rate_limiter->WaitN(ctx_, static_cast<int64_t>(chunk.size())));
      }
    }
  }

  // A missing header leaves the file's time alone, but one that doesn't parse fails the download.
  base::Status SetLastModified() {
    auto lm = head_->headers.Get("Last-Modified");
    if (!lm) return base::Ok();
    auto t = ParseHttpDate(*lm);
    if (!t) {
      return base::Fail(base::Errorf("failed to parse Last-Modified header '{}': {}", *lm,
                                     base::Error(fmt::format("parsing time \"{}\": not an HTTP date", *lm))));
    }
    return files_.SetModified(r_.filename, std::chrono::system_clock::from_time_t(*t));
  }

  // Reads the file back instead of hashing during the copy, so resumed bytes and files that needed
  // no transfer are covered too.
  Step ChecksumFile() {
    if (!r_.request.hash) return Step::kCloseResponse;
    auto& hash = *r_.request.hash;
    if (r_.request.no_store) {
      hash.Write(r_.store_buffer_);
    } else {
      auto file = files_.Open(r_.filename, {});
      if (!file) return FailWith(file.error());
      std::vector<char> buf(64 * 1024);
      while (true) {
        auto n = (*file)->Read(buf.data(), buf.size());
        if (!n) return FailWith(n.error());
        if (*n == 0) break;
        hash.Write(std::string_view(buf.data(), *n));
      }
    }
    if (hash.Sum() != r_.request.checksum) {
      Fail(kErrBadChecksum);
      if (r_.request.delete_on_error && !r_.request.no_store) {
        if (auto removed = files_.Remove(r_.filename); !removed && !IsMissing(removed.error())) {
          // Replaces the checksum error, since only the latest one is kept; a file that is already
          // gone is no failure.
          Fail(base::Errorf("cannot remove downloaded file with checksum mismatch: {}", removed.error()));
        }
      }
    }
    return Step::kCloseResponse;
  }

 public:
  Step CloseResponse() {
    local_size_.reset();
    file_.reset();
    body_.reset();
    {
      base::MutexLock lock(r_.state_->mu);
      // Written under the same lock as done, so Duration never sees done without the end time.
      r_.end = base::Clock::now();
      r_.state_->done = true;
    }
    r_.state_->done_cv.notify_all();
    // State is still alive after waiters wake, because ~Response joins the copy thread before its
    // members go.
    if (r_.state_->cancel) r_.state_->cancel();
    return Step::kNone;
  }

 private:
  base::Result<HTTPResponse> Send(net::Request request) {
    // A User-Agent header on the request wins over the client's. The request is a by-value copy,
    // so the stored one stays unchanged.
    if (!client_.user_agent.empty() && !request.headers.Has("User-Agent")) request.headers.Set("User-Agent", client_.user_agent);
    request.user_agent.clear();
    return client_.http_client->Do(ctx_, request);
  }

  // Splits an answer: status, headers and address go to the later steps and to the caller, while
  // the body stays here for Copy.
  void Keep(HTTPResponse resp) {
    head_method_ = resp.method;
    net::Response head{.status = resp.status, .headers = resp.headers, .url = resp.url};
    head.reason = std::string(base::HttpStatusText(resp.status));
    head_ = head;
    r_.http_response = head;
    body_ = std::move(resp.body);
  }

  // A copy, so the Client may go away while the copy thread runs; a file system it points to has
  // to last until the run ends.
  Client client_;
  const base::FileSystem& files_;
  Response& r_;
  base::Ctx ctx_;
  // Empty when no local file was found, which is different from a file of 0 bytes.
  std::optional<int64_t> local_size_;
  std::optional<net::Response> head_;
  std::string head_method_;
  std::unique_ptr<HTTPBody> body_;
  bool probed_ = false;
  std::unique_ptr<base::OpenFile> file_;
  int buffer_size_ = 0;

 public:
  friend struct Client;
};

// Cancelling first lets the copy end early, so dropping the last reference aborts a running
// download. The join is needed because Run holds a plain reference to this object.
Response::~Response() {
  if (state_->cancel) state_->cancel();
  if (state_->copier.joinable()) state_->copier.join();
}

bool Response::IsComplete() const {
  base::MutexLock lock(state_->mu);
  return state_->done;
}

// Blocks until CloseResponse has run, then gives the stored error or success.
base::Status Response::Err() const {
  base::MutexLock lock(state_->mu);
  state_->done_cv.wait(lock, [&]() PELTO_REQUIRES(state_->mu) { return state_->done; });
  if (state_->err) return base::Fail(*state_->err);
  return base::Ok();
}

bool Response::WaitFor(base::Duration d) const {
  base::MutexLock lock(state_->mu);
  return state_->done_cv.wait_for(lock, d, [&]() PELTO_REQUIRES(state_->mu) { return state_->done; });
}

int64_t Response::BytesComplete() const {
  if (!state_->has_transfer) return bytes_resumed_;
  return bytes_resumed_ + state_->transferred.load();
}

int64_t Response::Size() const { return state_->size.load(); }

// An unknown or zero size gives 0, which also avoids dividing by zero; 250 of 1000 bytes gives
// 0.25.
double Response::Progress() const {
  auto size = Size();
  return size > 0 ? static_cast<double>(BytesComplete()) / static_cast<double>(size) : 0;
}

base::Duration Response::Duration() const {
  base::MutexLock lock(state_->mu);
  return (state_->done ? end : base::Clock::now()) - start;
}

// A running transfer reports the gauge's recent average, a finished one the mean over its whole
// duration. Resumed bytes don't count: 1000 complete with 300 resumed in 7 s gives 700 / 7 = 100.
double Response::BytesPerSecond() const {
  if (IsComplete()) {
    double secs = std::chrono::duration<double>(Duration()).count();
    if (secs <= 0) return 0;
    return static_cast<double>(BytesComplete() - bytes_resumed_) / secs;
  }
  if (state_->has_transfer && state_->gauge) return state_->gauge->BPS();
  return 0;
}

// Blocks through the requests and the opening of the file, and returns while the body is still
// being copied. Failures up to then are also reported through the Response, which is then already
// complete.
std::shared_ptr<Response> Client::Do(Request request) const {
  auto [ctx, cancel] = base::WithCancel(request.Context());
  std::shared_ptr<Response> resp(new Response());
  resp->request = request.WithContext(ctx);
  resp->start = base::Clock::now();
  resp->filename = resp->request.filename;
  // Has to be in place before Loop, because CloseResponse may call it during the first run.
  resp->state_->cancel = cancel;
  auto run = std::make_shared<Run>(*this, *resp, ctx);
  run->Loop(Run::Step::kStatFileInfo);
  if (!resp->IsComplete()) {
    // Fields set so far are fixed from here on; the copy thread owns the rest.
    resp->state_->copier = std::thread([run] {
      base::NameThisThread("download copy");
      run->Loop(Run::Step::kCopyFile);
    });
  }
  return resp;
}

Client NewClient(StandardClientOptions options) {
  return Client{.http_client = NewStandardHTTPClient(options), .user_agent = "tarvik", .buffer_size = 0};
}

}  // namespace pelto::tarvik
