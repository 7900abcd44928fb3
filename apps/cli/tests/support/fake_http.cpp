/*
 * Implements two loopback test servers. FakeHttpService runs a cpp-httplib server on its own
 * thread and sends every request of six methods at any path to `Impl::serve`. `serve` records the
 * request, looks up a route by exact method and path, and shapes the answer as delayed, endless,
 * cut or plain. One mutex guards routes, recorded requests and the stopping flag. The destructor
 * raises that flag to end waiting answers, stops and joins the server, then fails each required
 * route that was never used. ResettingService is a raw accept loop that records request heads and
 * resets each connection, and `closed_port` gives a bound port on which nothing listens.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace quorvanta::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first so std::equal never reads past `b`; the cast to unsigned char keeps
  // tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "+" becomes a space and "%XX" becomes one byte only when two hex digits follow; anything else is
// kept as is. For example "a%2Bb+c" gives "a+b c", and a trailing "%4" stays literal.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop's ++i then moves past the second.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// ---- RecordedRequest ------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Linear scan that returns the first match, so later duplicates of a header are never seen.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::target() const {
  return query.empty() ? path : path + "?" + query;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::decode_pairs(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty text gives no pairs, but a trailing "&" still yields an empty pair. For example "a=1&b&"
  // gives (a,1), (b,""), ("","").
  if (text.empty()) return pairs;
  for (;;) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // Only the first "=" splits, so "k=a=b" reads as key "k" and value "a=b".
    auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

// ---- FakeHttpService --------------------------------------------------------------

struct FakeHttpService::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;  // wakes delayed answers when the service goes away
  bool stopping = false;
  struct Route {
    Handler handler;
    bool required = true;  // a test that never sends it fails
    std::size_t uses = 0;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  // Every request, routed or not, in arrival order.
  std::vector<RecordedRequest> requests;

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    std::string_view target = req.target;
    // Splits at the first "?"; the path is kept undecoded, so routes must match it as sent.
    auto qmark = target.find('?');
    rec.path = std::string(target.substr(0, qmark));
    rec.query = qmark == std::string_view::npos ? "" : std::string(target.substr(qmark + 1));
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;

    // The handler is copied under the lock and run outside it, so a handler may call `requests()`
    // or other locking members without deadlocking on the non-recursive mutex.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      if (it != routes.end()) {
        handler = it->second.handler;
        ++it->second.uses;
      }
    }
    FakeResponse answer =
        handler ? handler(rec) : FakeResponse::json(404, R"({"error":"no_route"})");
    if (answer.delay_ms) {
      std::unique_lock lock(mutex);
      // The predicate ends the wait as soon as the destructor raises `stopping`, so a long delay
      // never holds up teardown.
      stopping_cv.wait_for(lock, std::chrono::milliseconds(*answer.delay_ms),
                           [this] { return stopping; });
    }

    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.endless) {
      // The piece is doubled until it reaches 64 KiB, so each write is large; for example a 2-byte
      // body grows 2, 4, … up to 65536. An empty body repeats "x".
      auto chunk = std::make_shared<std::string>(answer.body.empty() ? "x" : answer.body);
      while (chunk->size() < 65536) *chunk += *chunk;
      res.set_chunked_content_provider(answer.content_type,
                                       [this, chunk](std::size_t, httplib::DataSink& sink) {
                                         // Returning false ends the chunked stream once the
                                         // service is going away.
                                         if (is_stopping()) return false;
                                         return sink.write(chunk->data(), chunk->size());
                                       });
    } else if (answer.cut_after) {
      // The cut is clamped to the body size, while the provider below still announces the full
      // length, so the client sees a short body.
      std::size_t cut = std::min(*answer.cut_after, answer.body.size());
      auto body = std::make_shared<std::string>(std::move(answer.body));
      const auto stall = std::chrono::milliseconds(answer.stall_ms.value_or(0));
      res.set_content_provider(body->size(), answer.content_type,
                               [this, body, cut, stall](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
                                 // Past the cut, holds the connection for `stall_ms` (zero when
                                 // not given) or until stopping, then refuses to send more. For
                                 // example, with a 100-byte body and a cut of 40, 40 bytes go out
                                 // and the next call drops the connection.
                                 if (offset >= cut) {
                                   std::unique_lock lock(mutex);
                                   stopping_cv.wait_for(lock, stall, [this] { return stopping; });
                                   return false;  // drop the connection mid-body
                                 }
                                 // Never writes beyond the cut, even when httplib asks for a
                                 // longer length.
                                 sink.write(body->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
    } else {
      res.set_content(answer.body, answer.content_type);
    }
  }
};

FakeHttpService::FakeHttpService() : impl_(std::make_unique<Impl>()) {
  // A single handler serves all six methods with the ".*" pattern, so routing is decided in
  // `serve`, not by httplib.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  };
  auto& s = impl_->server;
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Binds an ephemeral port; a non-positive result means the bind failed.
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake HTTP service: cannot bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  // The socket already listens: connections queue until the loop accepts them.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() before the loop runs is lost and the destructor's join would hang: wait for it.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpService::~FakeHttpService() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so a waiter cannot test the predicate and then miss the notify.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // A scripted answer nobody asked for means the program skipped a request
  // the test expected (or the test scripts more than it checks).
  for (const auto& [key, route] : impl_->routes) {
    // Only routes scripted with `on` are required; those from `allow` may go unused.
    if (route.required && route.uses == 0) {
      ADD_FAILURE() << "fake HTTP service: scripted route never used: " << key.first << " "
                    << key.second;
    }
  }
}

std::string FakeHttpService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpService::on(std::string method, std::string path, FakeResponse response) {
  // The response is captured by value, so each request gets its own copy to return.
  on(std::move(method), std::move(path),
     Handler([response](const RecordedRequest&) { return response; }));
}

void FakeHttpService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // operator[] replaces an earlier route for the same method and path and resets its use count to
  // zero.
  impl_->routes[{std::move(method), std::move(path)}] = {std::move(handler), true, 0};
}

void FakeHttpService::allow(std::string method, std::string path, FakeResponse response) {
  allow(std::move(method), std::move(path),
        Handler([response](const RecordedRequest&) { return response; }));
}

void FakeHttpService::allow(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Same as `on`, but the route is marked not required.
  impl_->routes[{std::move(method), std::move(path)}] = {std::move(handler), false, 0};
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock, so callers can read it while the server keeps recording.
  return impl_->requests;
}

std::size_t FakeHttpService::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::vector<RecordedRequest> FakeHttpService::requests_to(std::string_view method,
                                                          std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// ---- helpers ---------------------------------------------------------------------

std::uint16_t closed_port() {
  // Binding port 0 lets the system pick a free port, which getsockname then reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_port: bind failed");
  }
  // Kept open on purpose: a bound socket that does not listen refuses every
  // connection and keeps the port from anyone else.
  return ntohs(addr.sin_port);
}

// ---- ResettingService ------------------------------------------------------------

struct ResettingService::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> heads;

  void serve() {
    for (;;) {
      // Fails once the destructor shuts the listener down, which ends the thread.
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;  // the listener was shut down
      // A client that never finishes its head cannot hold the service up.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buffer[4096];
      // Reads until the blank line that ends the head, or until recv fails, times out or sees EOF,
      // so a head can be stored partial.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex);
        // Stored without the terminating blank line; when none was read, the whole partial text is
        // kept.
        heads.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      // A zero linger turns the close into a reset.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  }
};

ResettingService::ResettingService() : impl_(std::make_unique<Impl>()) {
  // SOCK_CLOEXEC keeps the listener from being inherited by a child process that a test starts.
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The checks stop at the first failure; the zeroed address port lets the system pick one, and
  // getsockname reads it back.
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (impl_->listener >= 0) ::close(impl_->listener);
    throw std::runtime_error("resetting service: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  // Captures the raw Impl pointer; it stays valid because the destructor joins the thread before
  // `impl_` is destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

ResettingService::~ResettingService() {
  // Wakes the blocked accept; the loop then ends.
  ::shutdown(impl_->listener, SHUT_RDWR);
  // The listener is closed only after the loop has ended, so `accept` never runs on a closed
  // descriptor.
  impl_->thread.join();
  ::close(impl_->listener);
}

std::string ResettingService::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ResettingService::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

}  // namespace quorvanta::test
