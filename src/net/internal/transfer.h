// One transfer: its request, its handles and what has arrived of its response. Pumped by its
// caller's thread (Do, Open) or by the shared transfer loop (DoAsync); one thread at a time
// touches it. Private to pelto_net.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http.h"
#include "net/internal/handle_pool.h"

namespace pelto::net {

struct BodyStream::Impl {
  enum class Mode { kCollect, kCallback, kStream };

  Impl(const base::Ctx& c, Request r, Mode m) : ctx(c), request(std::move(r)), mode(m) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { Release(); }

  base::Ctx ctx;
  Request request;
  Mode mode;

  internal::Handles handles;
  std::string host_slot;  // the pool's per-host slot held, when not empty
  bool attached = false;  // easy handle added to the multi handle
  bool on_loop = false;   // the multi handle is the shared loop's, the easy handle ours alone
  std::chrono::steady_clock::time_point head_deadline{};  // with request.head_timeout
  // The last byte from the server (or the start), for request.idle_timeout.
  std::chrono::steady_clock::time_point last_data{};
  curl_slist* header_list = nullptr;
  base::CancelRegistration wake;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Response response;
  std::vector<Headers::Field> fields;  // of the response being received
  std::string pending;        // stream mode: received and not yet read
  std::int64_t received = 0;  // body bytes of the final response
  bool head_done = false;
  bool final_head = false;    // the head of the response that will be handed over arrived
  bool in_header_block = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<base::Error> failure;  // set by a callback or by cancellation

  base::Status Start();
  // Checks the request and sets every option on handles.easy.
  base::Status Prepare();
  void Pump(const std::function<bool()>& enough);
  void Abort(base::Error why);
  base::Status Outcome();
  void Release();
  void CaptureInfo();
  internal::HandlePool& Handlers() { return request.pool ? request.pool->state_->handles : internal::Pool(); }
  base::Error Describe(const base::Error& reason) const {
    return base::Errorf("{} \"{}\": {}", request.method, RedactUrl(request.url), reason);
  }

  // Under AddressRule::kLikeTheUrl: the one class of address allowed (nullopt: any), and
  // the last address refused, for the error text.
  std::optional<AddressClass> allowed_class;
  std::string start_kind;  // "a public host", "a loopback address", ...
  std::string refused;
  bool AddressAllowed(const std::string& ip);

  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address);
  static int OnPrereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnWrite(char* data, size_t size, size_t n, void* user);
  size_t Header(std::string_view line);
  size_t Write(std::string_view chunk);
};

}  // namespace pelto::net
