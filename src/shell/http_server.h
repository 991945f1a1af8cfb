// A small HTTP/1.1 server for loopback clients that may be hostile.
//
// Every limit is enforced while reading, before anything is buffered beyond it: a
// request head larger than `header_bytes` is cut off at that size (431), a body larger
// than `body_bytes` is refused as it arrives, chunked or not (413). A connection that
// sends nothing is closed after `idle_timeout`; once a request has begun, its head must
// be complete within `header_timeout` and its body within `body_timeout`, however slowly
// the bytes trickle in. At most `max_pending` connections may be waiting for or reading
// a request head, and at most `max_connections` be open (never more than three quarters
// of the process's descriptor limit). A newcomer beyond either closes a connection that
// shows no use first: one that is waiting for its first request or one whose answers the
// client does not take, the longest waiting first; a kept-alive connection that has
// completed requests goes only after those. A client that pipelines requests without
// reading the answers is read from no more once `max_queued_answers` of them wait in
// the kernel. Request bodies being read or handled hold at most `bodies_bytes` between
// them; a body beyond that is refused (503). Every answer that ends the connection
// carries `Connection: close`, and the rest of a refused request is discarded, never
// read as a next request.
//
// The request head goes to `screen` on an I/O thread first; an answer from it refuses
// the request before its body is read. Accepted requests run `handler` on a pool of
// workers apart from the I/O threads (it grows while every worker is busy, so one long
// call never holds up another). A streamed answer (`HttpStream`) is written
// asynchronously as data becomes ready and holds no worker while it waits.
//
// Start() and Stop() are called from one thread; the callbacks run on many at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace pelto::shell {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;                // as sent: path and query, nothing decoded
  std::vector<HttpHeader> headers;   // as received, in order, repeats kept
  std::string body;                  // empty for the head given to `screen`
  // Ends when the connection closes (the client went away) or the server stops; for
  // the handler's work.
  base::Ctx ctx = base::Ctx::Background();

  // Every value of the header `name` (compared without case), in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // The one value of `name`; nullopt when it is absent or repeated.
  std::optional<std::string_view> Single(std::string_view name) const;
  std::string_view Path() const;   // the target up to '?'
  std::string_view Query() const;  // the target after '?', or empty
};

// A body sent as it becomes ready (chunked transfer encoding).
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Registers the server's wake-up call, before the first Pull. The stream calls it
  // (from any thread, any number of times) when Pull has something new or has ended.
  virtual void SetWake(std::function<void()> wake) = 0;
  // Appends what is ready to `out` without blocking; false once the stream has ended
  // (after what was appended is sent).
  virtual bool Pull(std::string& out) = 0;
  // Sent when nothing else was for `heartbeat_interval`, so a vanished client is found.
  virtual std::string_view Heartbeat() const { return {}; }
  // Called once when the connection ends, whoever ended it.
  virtual void Close() {}
};

// An open file sent as a body; closed when the last owner lets go.
class HttpFile {
 public:
  HttpFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  HttpFile(const HttpFile&) = delete;
  HttpFile& operator=(const HttpFile&) = delete;
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }

 private:
  base::UniqueFd fd_;
  std::uint64_t size_;
};

struct HttpResponse {
  int status = 200;
  // Replace the server's default headers of the same name.
  std::vector<HttpHeader> headers;
  std::string body;
  std::shared_ptr<HttpFile> file;      // when set, the body is this file
  std::shared_ptr<HttpStream> stream;  // when set, the body is this stream
  bool close = false;                  // end the connection after this answer

  void Set(std::string name, std::string value);
};

struct HttpServerOptions {
  std::size_t header_bytes = 16 * 1024;
  std::uint64_t body_bytes = 64ull << 20;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Each write of an answer; a client that stops reading is dropped after it.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(15)};
  // Open connections; at start lowered to three quarters of the soft descriptor limit,
  // so the rest of the process always has descriptors left.
  std::size_t max_connections = 4096;
  std::size_t max_pending = 256;
  // Answers a connection may have waiting in the kernel, not yet taken by its client,
  // before the server stops reading its requests until the client catches up.
  std::size_t max_queued_answers = 4;
  // Bytes of request bodies being read or handled at once, across connections.
  std::uint64_t bodies_bytes = 256ull << 20;
  // Each thread serves the connections it accepted, one request at a time; connections
  // spread over the threads by load. Four let a page's few kept-alive connections mostly
  // have a thread each; a thread costs no memory worth counting while idle.
  int io_threads = 4;
  // Workers kept for calls; 0 for the machine's hardware threads. More are started
  // while all are busy, up to `max_workers`.
  std::size_t min_workers = 0;
  std::size_t max_workers = 512;

  // Sent with every answer unless the answer sets the same header.
  std::vector<HttpHeader> default_headers;
  // Looks at a request's head on an I/O thread; an answer refuses the request.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> screen;
  // Answers a whole request on a worker.
  std::function<HttpResponse(HttpRequest&& request)> handler;
  // Optional: tried first, on the I/O thread that read the request, for requests that
  // can be answered without blocking; nullopt leaves the request as it was and sends it
  // to `handler`. It must never wait (no I/O, no long lock): while it runs, no other
  // connection on its I/O thread is served.
  std::function<std::optional<HttpResponse>(HttpRequest& request)> quick_handler;
  // The answer the server itself gives (413, 431, 400, 503); plain text by default.
  std::function<HttpResponse(int status, std::string_view text)> refusal;
};

struct HttpServerStats {
  std::size_t open = 0;     // connections
  std::size_t pending = 0;  // of which waiting for or reading a request head
  std::size_t evicted = 0;  // connections closed to make room, since the start
  std::size_t refused = 0;  // newcomers closed for want of room, since the start
  std::size_t writing = 0;  // waiting for their client to take an answer
  std::size_t stalled = 0;  // of which not read from until it takes the answers queued
  std::uint64_t body_bytes = 0;  // of request bodies being read or handled
};

// Raises the process's soft limit of open descriptors to its hard limit; answers the
// soft limit now in force. Call once at start, before threads open files.
std::uint64_t RaiseDescriptorLimit();

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host` ("127.0.0.1") and `port` (0 for an ephemeral one) and starts serving;
  // answers the bound port.
  base::Result<int> Start(const std::string& host, int port);
  // Stops accepting, closes idle and half-read connections at once, lets running
  // handlers finish and their answers go out, ends streams, then joins every thread.
  // Idempotent.
  void Stop();

  HttpServerStats Stats() const;
  // The cap on open connections in force since Start.
  std::size_t connection_cap() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto::shell
