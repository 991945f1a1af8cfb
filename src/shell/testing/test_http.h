// Raw HTTP over a socket for the shell's tests: full control over Host, Origin and the
// request target, which ordinary clients normalise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace pelto::shell::testing {

// Without a connection or a complete head, status stays 0 and both strings stay empty.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
  // Each header line in head follows a CRLF, so a match can only start at the beginning of a
  // header line, never in the status line. Case matters, and a prefix of the line is enough.
  bool HasHeader(const std::string& line_start) const { return head.find("\r\n" + line_start) != std::string::npos; }
};

inline int Connect(int port, int timeout_seconds = 20) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv, so a silent server ends a test's read instead of hanging it.
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop resumes at `off`. After false, some bytes may
// already have gone out.
inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // With MSG_NOSIGNAL a write to a closed connection returns an error; SIGPIPE would by default
    // end the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Sends `request` (a full request head and body, "Connection: close" included) and
// reads the reply to its end.
inline RawReply RawRequest(int port, const std::string& request) {
  RawReply r;
  int fd = Connect(port);
  if (fd < 0) return r;
  SendAll(fd, request);
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // end + 2 keeps the CRLF of the last header line in head; the body starts past the blank line,
  // at end + 4.
  r.head = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  if (r.HasHeader("Transfer-Encoding: chunked")) {
    std::string decoded;
    size_t pos = 0;
    while (pos < r.body.size()) {
      auto eol = r.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // The size is hexadecimal. For a first chunk "5" holding "hello", eol is 1, the data starts
      // at 3 and the next size line at 1 + 2 + 5 + 2 = 10.
      size_t len = std::stoul(r.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      decoded += r.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    r.body = decoded;
  }
  return r;
}

// Reads a Server-Sent-Events stream (chunked transfer encoding) frame by frame.
class SseStream {
 public:
  SseStream(int port, const std::string& request) : fd_(Connect(port)) {
    if (fd_ >= 0) SendAll(fd_, request);
  }
  ~SseStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns fd_, and a copy would close it a second time.
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The status of the reply (reads the head).
  int Status() {
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return 0;
    }
    auto end = raw_.find("\r\n\r\n");
    int status = std::stoi(raw_.substr(9, 3));
    // Bytes after the head may have come in the same recv. They stay in raw_, which now begins at
    // the first chunk size, as Decode() expects. The head is gone, so read the status at most
    // once, before the first Next().
    raw_.erase(0, end + 4);
    head_done_ = true;
    return status;
  }
  // The next event as {name, data}; comments are skipped.
  std::optional<std::pair<std::string, std::string>> Next() {
    if (!head_done_ && Status() == 0) return std::nullopt;
    for (;;) {
      // Events end at a blank line and need not match chunk borders: one chunk may hold several
      // events, or an event may span chunks, so text_ keeps the rest between calls.
      auto end = text_.find("\n\n");
      while (end == std::string::npos) {
        if (!Decode()) return std::nullopt;
        end = text_.find("\n\n");
      }
      std::string frame = text_.substr(0, end);
      text_.erase(0, end + 2);
      std::string name, data;
      size_t pos = 0;
      for (;;) {
        auto eol = frame.find('\n', pos);
        std::string line = frame.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (line.rfind("event: ", 0) == 0) name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) data = line.substr(6);
        if (eol == std::string::npos) break;
        pos = eol + 1;
      }
      // A frame without an "event: " line, such as a keep-alive comment, leaves name empty and the
      // loop goes on to the next one.
      if (!name.empty()) return std::make_pair(name, data);
    }
  }

 private:
  bool Fill() {
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof(b), 0);
    if (n <= 0) return false;
    raw_.append(b, static_cast<size_t>(n));
    return true;
  }
  // Moves one whole chunk from the raw bytes to the text.
  bool Decode() {
    for (;;) {
      auto eol = raw_.find("\r\n");
      if (eol != std::string::npos) {
        size_t len = std::stoul(raw_.substr(0, eol), nullptr, 16);
        if (len == 0) return false;
        // The chunk is taken only once its data and closing CRLF are buffered; until then Fill()
        // adds more and the size line is parsed again.
        if (raw_.size() >= eol + 2 + len + 2) {
          text_ += raw_.substr(eol + 2, len);
          raw_.erase(0, eol + 2 + len + 2);
          return true;
        }
      }
      if (!Fill()) return false;
    }
  }

  int fd_;
  bool head_done_ = false;
  std::string raw_;
  std::string text_;
};

}  // namespace pelto::shell::testing
