#pragma once

// A scriptable fake HTTP service on 127.0.0.1 for tests: it records every
// request and answers from per-test routes. Stands in for the platform's
// services (identity, registry, build, lobby) in unit and end-to-end tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/scoped_env.hpp"

namespace quorvanta::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, not decoded
  std::string query;  // the raw query string after "?", "" when none
  HeaderList headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // path + "?" + query, or the path alone.
  std::string target() const;
  // The query (or a form body) split at "&" and "=", form-decoded, in order.
  static std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view text);
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  // Announce the whole body's length but send only this many bytes of it,
  // then drop the connection: a body cut mid-transfer.
  std::optional<std::size_t> cut_after;
  // With `cut_after`: hold the connection this long after the part was sent
  // before dropping it, a body that stalls (ends early when the service goes).
  std::optional<int> stall_ms;
  // Wait this long before answering (to exercise timeouts and cancellation).
  std::optional<int> delay_ms;
  // Send `body` over and over, chunked, until the client goes away: a body
  // that never ends.
  bool endless = false;

  static FakeResponse json(int status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FakeResponse text(int status, std::string body) {
    FakeResponse r = json(status, std::move(body));
    r.content_type = "text/plain";
    return r;
  }
};

using Handler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeHttpService {
 public:
  // Starts serving on an ephemeral port of 127.0.0.1.
  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // Answers METHOD PATH (path without query, exact) with a fixed response
  // or a handler. A later route for the same method and path replaces the
  // earlier one. Unrouted requests get 404 {"error":"no_route"} and are
  // recorded like any other. A route scripted with `on` that is never
  // requested fails the test when the service goes away; `allow` scripts one
  // that may go unused (a standing answer rather than an expectation).
  void on(std::string method, std::string path, FakeResponse response);
  void on(std::string method, std::string path, Handler handler);
  void allow(std::string method, std::string path, FakeResponse response);
  void allow(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // The requests for one method and path, in order.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens. It stays bound, without
// listening, to the end of the test process: released, it could be taken by a
// server of a test running beside this one, which would then answer.
std::uint16_t closed_port();

// A service on 127.0.0.1 that reads each request's head and then resets the
// connection (a TCP RST) before a single byte of an answer: a peer that
// crashed or a middlebox that cut the connection before the status.
class ResettingService {
 public:
  ResettingService();
  ~ResettingService();
  ResettingService(const ResettingService&) = delete;
  ResettingService& operator=(const ResettingService&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;
  // The request heads read so far, each as sent.
  std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs an awaitable to completion on a fresh io_context and returns its value.
template <class T>
T run_async(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_async(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvanta::test
