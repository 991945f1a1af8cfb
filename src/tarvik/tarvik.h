// A resumable download client: fetches one URL into a local file (or into memory).
//
//   auto req = tarvik::NewRequest("/models/", url);        // a folder: named by the reply
//   if (!req) return req.error();
//   auto resp = tarvik::NewClient().Do(std::move(*req));   // returns as the body starts
//   while (!resp->WaitFor(200ms)) show(resp->BytesComplete(), resp->Size());
//   PELTO_TRY(resp->Err());
//
// It probes the server with HEAD, resumes a partial file with a byte range when the
// server accepts ranges, recognises a file that is already complete, names the file from
// the reply when the destination is a folder, and copies the body on a thread of its own
// while the caller watches progress. Do never fails itself: every failure ends the
// response with its error. A failed or cancelled download leaves its partial file, which
// a later Do on the same path resumes.
//
// Credentials never reach a host they were not meant for: when the probe was redirected
// to another host, the later requests go there without the Authorization header. A
// resumed request answered with the whole file (200 instead of 206) rewrites the file
// from its start rather than appending to it.
//
// A Response may be read from any thread; destroying it cancels a running copy and waits
// for it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fs.h"
#include "net/http.h"
#include "tarvik/bps/bps.h"

namespace pelto::tarvik {

inline constexpr base::Sentinel kErrFileExists{"file exists"};
inline constexpr base::Sentinel kErrBadLength{"bad content length"};
inline constexpr base::Sentinel kErrNoFilename{"no filename could be determined"};
inline constexpr base::Sentinel kErrBadChecksum{"checksum mismatch"};

// An HTTP status outside 200-299 as an error: "server returned 404 Not Found".
struct StatusCodeError {
  int code = 0;
};
base::Error NewStatusCodeError(int code);

// A reply whose body is still arriving.
class HTTPBody {
 public:
  virtual ~HTTPBody() = default;
  // The next piece of the body; nullopt at its end.
  virtual base::Result<std::optional<std::string>> Next() = 0;
};

struct HTTPResponse {
  int status = 0;
  net::Headers headers{};
  std::string url{};     // the URL that gave this reply (after redirects)
  std::string method{};  // of the request that produced it
  std::unique_ptr<HTTPBody> body{};
};

// Sends one request and returns once the reply's head is in; the body stays governed by
// `ctx`. Safe to call from several threads.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Do(const base::Ctx& ctx, const net::Request& request) = 0;
};

struct StandardClientOptions {
  // A transfer with no byte arriving for this long fails; zero: never. There is no limit
  // on the whole transfer.
  base::Duration stall_limit{std::chrono::seconds(60)};
};
// The shared HTTP client (proxies from the environment, redirects followed within http
// and https).
std::shared_ptr<HTTPClient> NewStandardHTTPClient(StandardClientOptions options = {});

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Waits until `n` more bytes may pass.
  virtual base::Status WaitN(const base::Ctx& ctx, int64_t n) = 0;
};

// A streaming digest for the optional check of the finished content.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Write(std::string_view bytes) = 0;
  virtual std::string Sum() = 0;  // the raw digest bytes
};
std::unique_ptr<Hash> NewSHA256();

class Response;
using Hook = std::function<base::Status(Response&)>;

struct Request {
  std::string label{};  // carried for the caller
  std::any tag{};       // carried for the caller
  // The GET request: URL and headers (Authorization, a User-Agent of the caller's own).
  net::Request http_request{};
  // A file path, or a folder that receives a file named from the reply; a path that does
  // not exist is the file's path.
  std::string filename{};
  bool skip_existing = false;          // an existing file ends the download with "file exists"
  bool no_resume = false;              // no probe, no range: rewrite from the start
  bool no_store = false;               // keep the body in memory (Response::Bytes)
  bool no_create_directories = false;  // missing parent folders are an error
  bool ignore_bad_status_codes = false;
  bool ignore_remote_time = false;  // do not set the file's times from Last-Modified
  int64_t size = 0;                 // expected total; 0: not given
  int buffer_size = 0;              // 0: the client's
  std::shared_ptr<RateLimiter> rate_limiter{};
  Hook before_copy{};
  Hook after_copy{};

  // Checks the finished content against `sum` (raw digest bytes); a mismatch fails with
  // "checksum mismatch" and, with `delete_on_error`, removes the file.
  void SetChecksum(std::shared_ptr<Hash> hash, std::string sum, bool delete_on_error);

  // Its context, or the background context when none was set.
  const base::Ctx& Context() const;
  Request WithContext(base::Ctx ctx) const;

  // internal
  std::shared_ptr<Hash> hash{};
  std::string checksum{};
  bool delete_on_error = false;
  std::optional<base::Ctx> ctx{};
};

// A GET of `url` into `destination` ("." when empty). An URL without a scheme and host
// fails.
base::Result<Request> NewRequest(std::string destination, std::string url);

class Response {
 public:
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  // Whether the download has ended, without waiting.
  bool IsComplete() const;
  // Waits for the end; then the download's error, if any.
  base::Status Err() const;
  // Waits up to `d` for the end; true when it has ended.
  bool WaitFor(base::Duration d) const;
  // Resumed bytes plus the bytes transferred so far.
  int64_t BytesComplete() const;
  // The bytes of the local file that this run kept (0 without a resume); fixed when Do
  // returns, whereas BytesComplete already counts what the copy thread has written.
  int64_t BytesResumed() const { return bytes_resumed_; }
  // The expected total: 0 before a reply, -1 while a reply without length is copied.
  int64_t Size() const;
  // BytesComplete / Size, or 0 while the size is unknown.
  double Progress() const;
  base::Duration Duration() const;
  // Finished: the bytes of this run over its duration; running: the gauge's average.
  double BytesPerSecond() const;

  // The body when the request asked for NoStore; read after the end.
  const std::string& Bytes() const { return store_buffer_; }

  // Read after the end (or, for those fixed before Do returns, at any time).
  Request request;                // the private copy being served
  net::Response http_response{};  // the head of the last reply (HEAD or GET)
  std::string filename;           // the final destination path
  base::TimePoint start{};
  base::TimePoint end{};
  bool can_resume = false;  // the probe said Accept-Ranges: bytes
  bool did_resume = false;  // the local file was reused, wholly or as a prefix

 private:
  friend struct Client;
  friend class Run;
  Response();

  // The end of the download, its progress and the copy thread (tarvik.cpp).
  struct State;
  const std::unique_ptr<State> state_;
  int64_t bytes_resumed_ = 0;
  std::string store_buffer_{};
};

struct Client {
  std::shared_ptr<tarvik::HTTPClient> http_client{};
  std::string user_agent{};  // sent when the request has no User-Agent of its own
  int buffer_size = 0;       // copy buffer for requests that give none (32768 when 0)
  // Where the destination files are read and written; null: the machine's own.
  const base::FileSystem* file_system = nullptr;

  // Runs the probe, the GET and the opening of the destination on this thread and
  // returns once the body is about to flow (or the download has ended); the copy goes on
  // in the background.
  std::shared_ptr<Response> Do(Request request) const;
};

// User agent "tarvik", the standard HTTP client, no overall time limit.
Client NewClient(StandardClientOptions options = {});

}  // namespace pelto::tarvik
