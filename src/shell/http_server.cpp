#include "shell/http_server.h"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "base/task.h"
#include "logger/logger.h"
#include "shell/internal/worker_pool.h"

namespace pelto::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// What a connection is doing; the first two count as pending (no whole request yet).
enum class Phase { kIdle, kHead, kBody, kHandling, kWriting, kStreaming, kClosed };

bool IsPending(Phase p) { return p == Phase::kIdle || p == Phase::kHead; }

// Bytes of request bodies held at once, shared by every connection.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  bool Take(std::uint64_t n) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// One request body's share of the budget, given back when the last owner (the
// connection while reading, the call while it runs) lets go.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget& budget) : budget_(budget) {}
  ~BodyCharge() { budget_.Give(held_); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  bool Grow(std::uint64_t n) {
    if (!budget_.Take(n)) return false;
    held_ += n;
    return true;
  }

 private:
  BodyBudget& budget_;
  std::uint64_t held_ = 0;
};

// A request body read into one string. An announced length is taken from the budget and
// reserved whole before the first byte is stored; a chunked body is charged as it arrives,
// and once past a small size its string is reserved up to the body limit at once: the
// pages of a reservation are only backed as they are written, and growing by doubling
// would copy the body over and over and briefly hold it twice.
struct BudgetedBody {
  struct value_type {
    std::string text;
    std::shared_ptr<BodyCharge> charge;
    std::uint64_t limit = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // Nothing is taken yet: the head is screened first, and a refused body is never read.
      length_ = length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      auto& text = body_.text;
      try {
        if (length_) {
          if (!charged_) {
            if (!body_.charge->Grow(*length_)) return Busy(ec);
            charged_ = true;
            text.reserve(static_cast<std::size_t>(*length_));
          }
        } else {
          if (!body_.charge->Grow(n)) return Busy(ec);
          if (text.size() + n > text.capacity() && text.size() + n > kSmallBody) {
            text.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(body_.limit, text.size() + n)));
          }
        }
        std::size_t at = text.size();
        text.resize(at + n);
        net::buffer_copy(net::buffer(text.data() + at, n), buffers);
      } catch (const std::bad_alloc&) {
        return Busy(ec);
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    static constexpr std::size_t kSmallBody = 1 << 20;
    std::size_t Busy(beast::error_code& ec) {
      ec = net::error::no_buffer_space;
      return 0;
    }
    value_type& body_;
    boost::optional<std::uint64_t> length_;
    bool charged_ = false;
  };
};

// Lowest first: the connection a newcomer closes to make room. Connections that show no
// use come first, the one waiting longest first: one still waiting for its first request,
// or one whose client does not take its answer. A kept-alive connection that has completed
// requests goes only after them. Nothing else (a body being read, a call being handled, a
// stream being fed) is closed to make room.
struct EvictionRank {
  int tier;
  Clock::rep since;
  bool operator<(const EvictionRank& o) const { return tier != o.tier ? tier < o.tier : since < o.since; }
};

class Session;

// State shared by the acceptor and every connection. Declared before the I/O context in
// the server, so that connections destroyed with the context can still unregister.
struct Core {
  explicit Core(HttpServerOptions o)
      : options(std::move(o)),
        pool(options.min_workers != 0 ? options.min_workers : std::max(1u, std::thread::hardware_concurrency()),
             options.max_workers) {}

  HttpResponse Refusal(int status, std::string_view text) const {
    if (options.refusal) return options.refusal(status, text);
    HttpResponse r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::string(text);
    return r;
  }

  HttpServerOptions options;
  WorkerPool pool;
  BodyBudget bodies{options.bodies_bytes};
  // Every request's context derives from it; cancelled at Stop.
  std::pair<base::Ctx, base::CancelFunc> root = base::WithCancel(base::Ctx::Background());
  std::size_t cap = 0;  // open connections, set at Start
  std::atomic<bool> stopping{false};
  mutable base::Mutex mu;
  base::CondVar cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions PELTO_GUARDED_BY(mu);
  std::size_t evicted PELTO_GUARDED_BY(mu) = 0;
  std::size_t refused PELTO_GUARDED_BY(mu) = 0;
  std::size_t closing PELTO_GUARDED_BY(mu) = 0;  // chosen for eviction, not yet gone
  bool full_told PELTO_GUARDED_BY(mu) = false;
  // Connections waiting for or reading a request head, kept as phases change.
  std::atomic<std::size_t> pending{0};
  // The next connections to close to make room, best last, from the last look over the
  // table; looked over again when used up, so a flood of newcomers does not look over
  // every connection for each one.
  std::vector<std::weak_ptr<Session>> victims_pending PELTO_GUARDED_BY(mu);
  std::vector<std::weak_ptr<Session>> victims_any PELTO_GUARDED_BY(mu);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `home_load` counts the connections of the context that accepted this one.
  Session(Core& core, tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> home_load)
      : core_(core),
        home_load_(std::move(home_load)),
        stream_(std::move(socket)),
        buffer_(core.options.header_bytes + 64 * 1024),
        heartbeat_(stream_.get_executor()),
        drain_timer_(stream_.get_executor()) {
    core_.pending.fetch_add(1, std::memory_order_relaxed);  // it starts waiting for a request
    home_load_->fetch_add(1, std::memory_order_relaxed);
  }

  ~Session() {
    home_load_->fetch_sub(1, std::memory_order_relaxed);
    if (IsPending(phase())) core_.pending.fetch_sub(1, std::memory_order_relaxed);
    if (body_stream_) body_stream_->Close();
    if (call_cancel_) call_cancel_();
    base::MutexLock lock(core_.mu);
    core_.sessions.erase(this);
    if (evicting_) --core_.closing;
    core_.cv.notify_all();
  }

  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  Clock::rep pending_since() const { return pending_since_.load(std::memory_order_relaxed); }
  bool waiting_client() const { return waiting_client_.load(std::memory_order_relaxed); }
  bool stalled() const { return stalled_.load(std::memory_order_relaxed); }

  // Where this connection stands in the order of eviction; nullopt when it is not to be
  // closed to make room (or already is being closed). Called under core.mu.
  std::optional<EvictionRank> Rank() const {
    if (evicting_) return std::nullopt;
    Phase p = phase();
    if (IsPending(p)) {
      // Completed requests earn a kept-alive connection its place only while its client
      // takes the answers: one that left the last ones unread (a pipelining crowd
      // between two answers) is not using the connection either.
      const bool in_use = served_.load(std::memory_order_relaxed) > 0 && queued_.load(std::memory_order_relaxed) == 0;
      return EvictionRank{.tier = in_use ? 1 : 0, .since = pending_since()};
    }
    if (p != Phase::kClosed && waiting_client()) {
      return EvictionRank{.tier = 0, .since = waiting_since_.load(std::memory_order_relaxed)};
    }
    return std::nullopt;
  }
  // Under core.mu: marks the connection as chosen, so the next newcomer picks another.
  void MarkEvicting() { evicting_ = true; }

  void Start() { ReadIdle(); }

  // From any thread: ends the connection on its own strand.
  void Abort() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // From any thread at shutdown: closes at once unless an answer is being made, which
  // then goes out with "Connection: close".
  void OnStop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      Phase p = self->phase();
      if (p != Phase::kHandling && (p != Phase::kWriting || self->stalled())) self->Close();
    });
  }

 private:
  void SetPhase(Phase p) {
    const bool was = IsPending(phase()), now = IsPending(p);
    if (now && !was) {
      pending_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      core_.pending.fetch_add(1, std::memory_order_relaxed);
    } else if (was && !now) {
      core_.pending.fetch_sub(1, std::memory_order_relaxed);
    }
    phase_.store(p, std::memory_order_relaxed);
  }

  // Around every write: while one is under way the connection waits on its client.
  void BeginWrite() {
    waiting_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    waiting_client_.store(true, std::memory_order_relaxed);
  }
  void EndWrite() { waiting_client_.store(false, std::memory_order_relaxed); }

  // Bytes of answers still in the kernel, not yet sent because the client's window is
  // shut (it does not read); zero once the client has everything.
  std::size_t Unsent() {
    int n = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQNSD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  void SetUnsentMark(int bytes) {
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes));
  }

  // Waits for the first byte of a request under the idle limit; the head's own limit
  // starts with it.
  void ReadIdle() {
    SetPhase(Phase::kIdle);
    if (core_.stopping) return Close();
    if (buffer_.size() > 0) return ReadHead();
    stream_.expires_after(core_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHead();
    });
  }

  void ReadHead() {
    SetPhase(Phase::kHead);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_.options.header_bytes));
    parser_->body_limit(core_.options.body_bytes);
    auto& body = parser_->get().body();
    body.charge = std::make_shared<BodyCharge>(core_.bodies);
    body.limit = core_.options.body_bytes;
    stream_.expires_after(core_.options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnHead(ec);
    });
  }

  // A read error either refuses the request with an answer or, when the client went
  // away or ran out of time, just ends the connection.
  bool RefuseOnError(beast::error_code ec) {
    if (!ec) return false;
    if (ec == http::error::header_limit) {
      Refuse(431, "request header too large");
    } else if (ec == http::error::body_limit) {
      Refuse(413, "request body too large");
    } else if (ec == net::error::no_buffer_space) {
      Refuse(503, "too many request bodies at once");
    } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Refuse(400, "bad request");
    } else {
      Close();
    }
    return true;
  }

  void OnHead(beast::error_code ec) {
    if (RefuseOnError(ec)) return;
    SetPhase(Phase::kBody);
    if (core_.stopping) return Close();
    auto& msg = parser_->get();
    request_ = HttpRequest{};
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    for (const auto& f : msg) request_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    keep_alive_ = msg.keep_alive();
    head_only_ = msg.method() == http::verb::head;
    if (core_.options.screen) {
      std::optional<HttpResponse> refused;
      try {
        refused = core_.options.screen(request_);
      } catch (...) {
        refused = core_.Refusal(500, "internal error");
      }
      if (refused) {
        refused->close = true;
        unread_ = !parser_->is_done();
        return Respond(std::move(*refused));
      }
    }
    if (parser_->is_done()) return Dispatch();
    if (auto expect = request_.Single("Expect"); expect && EqualsNoCase(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(core_.options.write_timeout);
      BeginWrite();
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->EndWrite();
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(core_.options.body_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->RefuseOnError(ec)) return;
      self->Dispatch();
    });
  }

  void Dispatch() {
    SetPhase(Phase::kHandling);
    auto& body = parser_->get().body();
    request_.body = std::move(body.text);
    // The body's share of the budget is held until the call is done with it.
    std::shared_ptr<BodyCharge> charge = std::move(body.charge);
    parser_.reset();
    auto [ctx, cancel] = base::WithCancel(core_.root.first);
    request_.ctx = ctx;
    call_cancel_ = cancel;
    // A request that needs no worker is answered here: the hand-off to the pool and the
    // answer's post back were two thread wake-ups, most of a trivial call's time.
    if (core_.options.quick_handler) {
      std::optional<HttpResponse> quick;
      try {
        quick = core_.options.quick_handler(request_);
      } catch (...) {
        quick = core_.Refusal(500, "internal error");
      }
      if (quick) {
        { HttpRequest done = std::move(request_); }
        charge.reset();
        return Respond(std::move(*quick));
      }
    }
    bool queued = core_.pool.Enqueue(
        [self = shared_from_this(), request = std::move(request_), charge = std::move(charge)]() mutable {
          HttpResponse res;
          try {
            res = self->core_.options.handler(std::move(request));
          } catch (...) {
            res = self->core_.Refusal(500, "internal error");
          }
          { HttpRequest done = std::move(request); }
          charge.reset();
          net::post(self->stream_.get_executor(),
                    [self, res = std::move(res)]() mutable { self->Respond(std::move(res)); });
        });
    if (!queued) return Close();
    WatchWhileHandling();
  }

  // While a call runs, the connection is read on, so that a client that goes away ends
  // the call's context. What it sends meanwhile (a pipelined request) is kept for later.
  void WatchWhileHandling() {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return;
    watching_ = true;
    stream_.socket().async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                       self->watching_ = false;
                                       self->buffer_.commit(n);
                                       if (ec && ec != net::error::operation_aborted && self->call_cancel_) self->call_cancel_();
                                       if (self->after_watch_) {
                                         auto next = std::move(self->after_watch_);
                                         self->after_watch_ = nullptr;
                                         return next();
                                       }
                                       if (!ec && self->phase() == Phase::kHandling) self->WatchWhileHandling();
                                     });
  }

  void Refuse(int status, std::string_view text) {
    // Whatever the client sent after the refused part is never read as a request.
    unread_ = true;
    // Nor kept: what was read of the body, and its share of the budget, go now.
    parser_.reset();
    auto res = core_.Refusal(status, text);
    res.close = true;
    Respond(std::move(res));
  }

  void Respond(HttpResponse res) {
    if (watching_ && phase() != Phase::kClosed) {
      // One read at a time: the watch ends first, and what it read is kept.
      after_watch_ = [self = shared_from_this(), res = std::move(res)]() mutable { self->Respond(std::move(res)); };
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    if (call_cancel_) {
      call_cancel_();
      call_cancel_ = nullptr;
    }
    // A stream that is never sent is still ended, so its source lets go of it.
    if (res.stream && (phase() == Phase::kClosed || head_only_)) {
      res.stream->Close();
      res.stream.reset();
    }
    if (phase() == Phase::kClosed) return;
    SetPhase(Phase::kWriting);
    if (core_.stopping || !keep_alive_) res.close = true;
    close_after_ = res.close;
    auto phrase = http::obsolete_reason(static_cast<http::status>(res.status));
    std::string_view reason(phrase.data(), phrase.size());
    head_ = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason.empty() ? "Unknown" : reason);
    auto has = [&](std::string_view name) {
      return std::any_of(res.headers.begin(), res.headers.end(), [&](const HttpHeader& h) { return EqualsNoCase(h.name, name); });
    };
    for (const auto& h : core_.options.default_headers) {
      if (!has(h.name)) head_ += fmt::format("{}: {}\r\n", h.name, h.value);
    }
    for (const auto& h : res.headers) head_ += fmt::format("{}: {}\r\n", h.name, h.value);
    if (res.stream) {
      head_ += "Transfer-Encoding: chunked\r\n";
    } else {
      head_ += fmt::format("Content-Length: {}\r\n", res.file ? res.file->size() : res.body.size());
    }
    if (close_after_) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    body_ = head_only_ ? std::string() : std::move(res.body);
    file_ = head_only_ ? nullptr : std::move(res.file);
    file_offset_ = 0;
    body_stream_ = head_only_ ? nullptr : std::move(res.stream);
    std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(body_)};
    stream_.expires_after(core_.options.write_timeout);
    BeginWrite();
    net::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->EndWrite();
      if (ec) return self->Close();
      if (self->file_) return self->WriteFile();
      if (self->body_stream_) return self->StartStream();
      self->Finish();
    });
  }

  void WriteFile() {
    if (file_offset_ >= file_->size()) {
      file_.reset();
      return Finish();
    }
    chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, file_->size() - file_offset_)));
    ssize_t n = ::pread(file_->fd(), chunk_.data(), chunk_.size(), static_cast<off_t>(file_offset_));
    // The length is already promised: a file that shrank cannot be answered any more.
    if (n <= 0) return Close();
    file_offset_ += static_cast<std::uint64_t>(n);
    stream_.expires_after(core_.options.write_timeout);
    BeginWrite();
    net::async_write(stream_, net::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->EndWrite();
                       if (ec) return self->Close();
                       self->WriteFile();
                     });
  }

  void Finish() {
    served_.fetch_add(1, std::memory_order_relaxed);
    if (!close_after_) {
      // An answer still in the kernel is one the client has not taken; a client that
      // keeps sending requests without taking answers is not read from until it does.
      const std::size_t queued = Unsent() > 0 ? queued_.load(std::memory_order_relaxed) + 1 : 0;
      queued_.store(queued, std::memory_order_relaxed);
      if (core_.options.max_queued_answers != 0 && queued >= core_.options.max_queued_answers) return Stall();
      return ReadIdle();
    }
    if (unread_) return Linger();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Close();
  }

  // Reads nothing until the client has taken every answer (the kernel then reports the
  // socket writable: the unsent mark of one byte makes it wait for an empty queue), for
  // at most the write limit. A tick now and then looks for itself, so a wake-up that came
  // between the look and the wait is not missed.
  void Stall() {
    stalled_ = true;
    BeginWrite();
    SetUnsentMark(1);
    stall_deadline_ = Clock::now() + core_.options.write_timeout;
    WaitWritable();
    TickStall();
  }

  void WaitWritable() {
    awaiting_writable_ = true;
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code) {
      self->awaiting_writable_ = false;
      self->CheckStall();
    });
  }

  void TickStall() {
    drain_timer_.expires_after(std::chrono::seconds(1));
    drain_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->stalled_) return;
      self->CheckStall();
      if (self->stalled_) self->TickStall();
    });
  }

  void CheckStall() {
    if (!stalled_ || phase() == Phase::kClosed) return;
    if (Unsent() > 0) {
      if (Clock::now() >= stall_deadline_) return Close();
      if (!awaiting_writable_) WaitWritable();
      return;
    }
    stalled_ = false;
    drain_timer_.cancel();
    if (awaiting_writable_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    SetUnsentMark(0);  // back to the system's default
    queued_.store(0, std::memory_order_relaxed);
    EndWrite();
    ReadIdle();
  }

  // After a refusal the client may still be sending. Closing with unread input would
  // reset the connection and could destroy the answer before the client reads it, so
  // the rest is read and thrown away for a short while first.
  void Linger() {
    SetPhase(Phase::kWriting);
    BeginWrite();  // on its way out: the first to make room
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    chunk_.resize(64 * 1024);
    linger_deadline_ = Clock::now() + std::chrono::seconds(2);
    DrainSome();
  }

  void DrainSome() {
    auto left = linger_deadline_ - Clock::now();
    if (left <= Clock::duration::zero() || drained_ > 16 * 1024 * 1024) return Close();
    stream_.expires_after(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
    stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->drained_ += n;
      self->DrainSome();
    });
  }

  void StartStream() {
    SetPhase(Phase::kStreaming);
    std::weak_ptr<Session> weak = shared_from_this();
    auto executor = stream_.get_executor();
    body_stream_->SetWake([weak, executor] {
      if (auto self = weak.lock()) net::post(executor, [self] { self->Pump(); });
    });
    // The client says nothing more on a stream; a read that ends tells it has gone.
    chunk_.resize(4096);
    WatchPeer();
    ArmHeartbeat();
    Pump();
  }

  void WatchPeer() {
    stream_.socket().async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->WatchPeer();
    });
  }

  void ArmHeartbeat() {
    if (body_stream_->Heartbeat().empty()) return;
    heartbeat_.expires_after(core_.options.heartbeat_interval);
    heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase() == Phase::kClosed) return;
      if (!self->writing_ && Clock::now() - self->last_write_ >= self->core_.options.heartbeat_interval / 2) {
        self->WriteChunk(std::string(self->body_stream_->Heartbeat()), false);
      }
      self->ArmHeartbeat();
    });
  }

  void Pump() {
    if (writing_ || stream_ended_ || phase() != Phase::kStreaming) return;
    std::string data;
    bool more = body_stream_->Pull(data);
    if (data.empty() && more) return;
    WriteChunk(std::move(data), !more);
  }

  void WriteChunk(std::string data, bool last) {
    writing_ = true;
    stream_ended_ = last;
    out_.clear();
    if (!data.empty()) out_ = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
    if (last) out_ += "0\r\n\r\n";
    last_write_ = Clock::now();
    stream_.expires_after(core_.options.write_timeout);
    BeginWrite();
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->EndWrite();
      self->writing_ = false;
      if (ec) return self->Close();
      if (self->stream_ended_) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->Close();
      }
      self->Pump();
    });
  }

  void Close() {
    if (phase() == Phase::kClosed) return;
    SetPhase(Phase::kClosed);
    stalled_ = false;
    EndWrite();
    heartbeat_.cancel();
    drain_timer_.cancel();
    // The client is gone: a call still running for it is no longer awaited.
    if (call_cancel_) {
      call_cancel_();
      call_cancel_ = nullptr;
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
    if (body_stream_) {
      body_stream_->Close();
      body_stream_.reset();
    }
    file_.reset();
  }

  Core& core_;
  const std::shared_ptr<std::atomic<std::size_t>> home_load_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<BudgetedBody>> parser_;
  net::steady_timer heartbeat_;
  net::steady_timer drain_timer_;
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<Clock::rep> pending_since_{Clock::now().time_since_epoch().count()};
  std::atomic<Clock::rep> waiting_since_{0};
  std::atomic<bool> waiting_client_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> served_{0};  // answers written whole
  // Guarded by core_.mu; not annotated, as the callers hold it as the server's core.mu,
  // the same mutex under a name the analysis cannot match.
  bool evicting_ = false;
  HttpRequest request_;
  base::CancelFunc call_cancel_;
  bool watching_ = false;
  std::function<void()> after_watch_;
  // Answers in a row the client had not taken when they were written; read by the
  // eviction under core.mu.
  std::atomic<std::size_t> queued_{0};
  bool awaiting_writable_ = false;
  Clock::time_point stall_deadline_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool close_after_ = false;
  bool unread_ = false;
  std::string head_;
  std::string body_;
  std::shared_ptr<HttpFile> file_;
  std::uint64_t file_offset_ = 0;
  std::vector<char> chunk_;
  std::shared_ptr<HttpStream> body_stream_;
  std::string out_;
  bool writing_ = false;
  bool stream_ended_ = false;
  Clock::time_point last_write_ = Clock::now();
  Clock::time_point linger_deadline_;
  std::size_t drained_ = 0;
};

}  // namespace

void HttpResponse::Set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (EqualsNoCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

std::vector<std::string_view> HttpRequest::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (EqualsNoCase(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string_view> HttpRequest::Single(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& h : headers) {
    if (!EqualsNoCase(h.name, name)) continue;
    if (found) return std::nullopt;
    found = h.value;
  }
  return found;
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::Query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions options)
      : core(std::move(options)), iocs(MakeContexts(core.options.io_threads)), listeners(MakeListeners(iocs)),
        acceptor(listeners.front()->acceptor) {}

  // One context per I/O thread, each run by its thread alone, and every connection kept
  // on the one that accepted it: with threads sharing one context, the thread that saw a
  // socket ready woke another to run its handler, a wake-up per read and per write that
  // was most of a quick call's time.
  //
  // Every context listens on its own duplicate of the listening socket and admits the
  // connections it accepts. A context's thread then makes a newcomer's first read (which
  // finds at once what the client has already sent) before it takes the next
  // connection, as the shared context did. With one listener for all, a burst of accepts
  // ran ahead of the other threads' first reads: connections that had sent whole
  // requests still counted as waiting for a head, and the newcomers evicted them as idle.
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int threads) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(1, threads); ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  struct Listener {
    explicit Listener(net::io_context& c) : home(c), acceptor(net::make_strand(c)), retry(acceptor.get_executor()) {}
    net::io_context& home;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    // Open connections of this context.
    std::shared_ptr<std::atomic<std::size_t>> load = std::make_shared<std::atomic<std::size_t>>(0);
  };
  static std::vector<std::unique_ptr<Listener>> MakeListeners(const std::vector<std::unique_ptr<net::io_context>>& iocs) {
    std::vector<std::unique_ptr<Listener>> out;
    for (const auto& ioc : iocs) out.push_back(std::make_unique<Listener>(*ioc));
    return out;
  }

  void Accept(Listener& l) {
    l.acceptor.async_accept(net::make_strand(l.home), [this, &l](beast::error_code ec, tcp::socket socket) {
      if (!l.acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly instead of spinning.
        l.retry.expires_after(std::chrono::milliseconds(50));
        l.retry.async_wait([this, &l](beast::error_code wait_ec) {
          if (!wait_ec) Accept(l);
        });
        return;
      }
      Admit(std::move(socket), l);
      // The thread that won an accept would win the next ones of a burst too (it tries
      // again before it waits), and the burst's connections would share its thread. A
      // context with more connections than another waits a moment before it accepts
      // again, so that the others take the next ones; it never stops accepting, so a
      // connection the others missed is not left in the backlog for long.
      if (Busier(l)) {
        l.retry.expires_after(std::chrono::milliseconds(1));
        l.retry.async_wait([this, &l](beast::error_code wait_ec) {
          if (!wait_ec) Accept(l);
        });
        return;
      }
      Accept(l);
    });
  }

  bool Busier(const Listener& l) const {
    const std::size_t mine = l.load->load(std::memory_order_relaxed);
    return std::any_of(listeners.begin(), listeners.end(),
                       [&](const auto& other) { return other->load->load(std::memory_order_relaxed) < mine; });
  }

  // Under core.mu: looks over every connection and keeps the best few to close, for the
  // pending cap and for the table as a whole. True when some connection is part-way
  // through a request (a body, a call, an answer on its way out): it is about to free its
  // place or show itself idle, so a connection that has completed requests is not the one
  // to close yet. Without this a crowd of pipelining clients, all between two requests at
  // once, made the page's own kept-alive connection the only choice.
  bool FindVictims() PELTO_REQUIRES(core.mu) {
    constexpr std::size_t kKept = 64;
    struct Candidate {
      EvictionRank rank;
      std::weak_ptr<Session> session;
    };
    std::vector<Candidate> pending, any;
    bool settling = false;
    for (const auto& [raw, weak] : core.sessions) {
      const Phase phase = raw->phase();
      if (phase == Phase::kBody || phase == Phase::kHandling || (phase == Phase::kWriting && !raw->waiting_client())) {
        settling = true;
      }
      auto rank = raw->Rank();
      if (!rank) continue;
      if (IsPending(raw->phase())) pending.push_back({*rank, weak});
      any.push_back({*rank, weak});
    }
    auto keep = [&](std::vector<Candidate>& from, std::vector<std::weak_ptr<Session>>& to) {
      std::size_t n = std::min(kKept, from.size());
      std::partial_sort(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n), from.end(),
                        [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
      to.clear();
      for (std::size_t i = n; i-- > 0;) to.push_back(std::move(from[i].session));
    };
    keep(pending, core.victims_pending);
    keep(any, core.victims_any);
    return settling;
  }

  // Under core.mu: the next connection to close from `list`, still as it was found. Only a
  // fresh look may give one that has completed requests: newcomers since the last look
  // would go before it.
  std::shared_ptr<Session> TakeVictim(std::vector<std::weak_ptr<Session>>& list, bool pending_only, bool fresh) {
    while (!list.empty()) {
      auto session = list.back().lock();
      list.pop_back();
      if (!session) continue;
      auto rank = session->Rank();
      if (!rank || (pending_only && !IsPending(session->phase()))) continue;
      if (rank->tier != 0 && !fresh) {
        list.clear();
        return nullptr;
      }
      return session;
    }
    return nullptr;
  }

  void Admit(tcp::socket socket, const Listener& home) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Session> evict;
    {
      base::MutexLock lock(core.mu);
      if (core.stopping) return;
      // Those already chosen are on their way out and make room by themselves.
      const std::size_t live = core.sessions.size() - core.closing;
      const bool full = live >= core.cap;
      const bool crowded = core.pending.load(std::memory_order_relaxed) >= core.options.max_pending;
      if (full || crowded) {
        auto& list = full ? core.victims_any : core.victims_pending;
        evict = TakeVictim(list, !full, false);
        if (!evict) {
          const bool settling = FindVictims();
          evict = TakeVictim(list, !full, /*fresh=*/!settling);
        }
      }
      if (full && !core.full_told) {
        // Once while the table stays full, not once per newcomer.
        core.full_told = true;
        logger::Warn("bridge connection table is full: closing the least used connections to make room",
                     {{"connections", fmt::format("{}", core.cap)}});
      } else if (!full && live < core.cap / 4 * 3) {
        core.full_told = false;
      }
      if (evict) {
        evict->MarkEvicting();
        ++core.closing;
        ++core.evicted;
      } else if (full) {
        ++core.refused;
        return;  // every connection is busy with a real request: the newcomer waits its turn elsewhere
      }
    }
    if (evict) evict->Abort();
    auto session = std::make_shared<Session>(core, std::move(socket), home.load);
    {
      base::MutexLock lock(core.mu);
      core.sessions[session.get()] = session;
    }
    session->Start();
  }

  // Declared first: connections destroyed with the I/O context unregister here.
  Core core;
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<std::unique_ptr<Listener>> listeners;  // one per context, the first one bound
  // Keeps the I/O threads serving until Stop ends them. Once the listener is closed, a
  // connection whose call is on a worker has nothing pending on the context; without the
  // guard the threads would leave, and the answer or close posted afterwards would hold
  // its connection open until Stop gave up on it.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor& acceptor;  // the first listener's, opened and bound at Start
  std::vector<std::thread> threads;
  bool started = false;
  bool stopped = false;
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

base::Result<int> HttpServer::Start(const std::string& host, int port) {
  auto& d = *impl_;
  if (d.started) return base::Fail("the server is already started");
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return base::Fail(fmt::format("invalid address {}", host));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  d.acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind the same port and
  // take a share of the connections.
  if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(endpoint, ec);
  // The largest backlog the system allows, so a burst of new connections is not dropped.
  if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    return base::Fail(fmt::format("failed to bind to {}:{}: {}", host, port, ec.message()));
  }
  for (std::size_t i = 1; i < d.listeners.size() && !ec; ++i) {
    const int fd = ::fcntl(d.acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      d.listeners[i]->acceptor.assign(endpoint.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) {
    beast::error_code ignored;
    for (auto& l : d.listeners) l->acceptor.close(ignored);
    return base::Fail(fmt::format("failed to listen on {}:{}: {}", host, port, ec.message()));
  }
  int bound = d.acceptor.local_endpoint().port();
  // Room for the rest of the process (databases, files, children) at any load.
  d.core.cap = d.core.options.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    d.core.cap = std::min<std::size_t>(d.core.cap, static_cast<std::size_t>(limit.rlim_cur / 4 * 3));
  }
  d.core.cap = std::max<std::size_t>(d.core.cap, 1);
  d.started = true;
  for (auto& ioc : d.iocs) d.work.push_back(net::make_work_guard(*ioc));
  for (auto& l : d.listeners) {
    net::post(l->acceptor.get_executor(), [&d, l = l.get()] { d.Accept(*l); });
  }
  for (auto& ioc : d.iocs) {
    d.threads.emplace_back([ctx = ioc.get()] {
      base::NameThisThread("bridge io");
      ctx->run();
    });
  }
  return bound;
}

void HttpServer::Stop() {
  auto& d = *impl_;
  if (!d.started || d.stopped) return;
  d.stopped = true;
  d.core.stopping = true;
  d.core.root.second();
  for (auto& l : d.listeners) {
    net::post(l->acceptor.get_executor(), [l = l.get()] {
      beast::error_code ignored;
      l->acceptor.close(ignored);
      l->retry.cancel();
    });
  }
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(d.core.mu);
    for (const auto& [raw, weak] : d.core.sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->OnStop();
  live.clear();
  // Running handlers finish (their callers cancel what they wait on); their answers are
  // then written with "Connection: close".
  d.core.pool.Shutdown();
  {
    base::MutexLock lock(d.core.mu);
    d.core.cv.wait_for(lock, d.core.options.write_timeout, [&]() PELTO_REQUIRES(d.core.mu) { return d.core.sessions.empty(); });
  }
  d.work.clear();
  for (auto& ioc : d.iocs) ioc->stop();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
}

HttpServerStats HttpServer::Stats() const {
  const auto& core = impl_->core;
  base::MutexLock lock(core.mu);
  HttpServerStats s{.open = core.sessions.size(),
                    .pending = 0,
                    .evicted = core.evicted,
                    .refused = core.refused,
                    .writing = 0,
                    .stalled = 0,
                    .body_bytes = core.bodies.used()};
  for (const auto& [raw, weak] : core.sessions) {
    s.pending += IsPending(raw->phase()) ? 1 : 0;
    s.writing += raw->waiting_client() ? 1 : 0;
    s.stalled += raw->stalled() ? 1 : 0;
  }
  return s;
}

std::size_t HttpServer::connection_cap() const { return impl_->core.cap; }

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace pelto::shell
