// A loopback lobby that drives `agent proxy --echo` as hard as it answers:
// it serves the token grant and the agent WebSocket on 127.0.0.1, starts the
// proxy itself, sends MESSAGES message frames with at most WINDOW awaiting a
// reply, checks every reply byte for byte, times it, and samples the proxy's
// resident memory from /proc as it goes. Then it stops the proxy with Ctrl-C
// and prints one summary. It never runs longer than SECONDS: past that it
// kills the proxy and fails, and the proxy dies with it if it is killed.
//
//   lobby_driver PROGRAM MESSAGES WINDOW SECONDS

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* TOKEN = "bench-agent-token";
constexpr int RSS_SAMPLES = 20;

struct Run {
  std::size_t messages = 0;
  std::size_t window = 1;
  pid_t child = -1;
  bool done = false;
  std::string failure;
  std::vector<double> latency_us;  // by message index
  long rss_before_kib = 0;         // registered, before the first message
  std::vector<long> rss_kib;       // after every MESSAGES / RSS_SAMPLES replies
  long hwm_kib = 0;
  Clock::time_point start, end;
};

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

std::string body_of(std::size_t i) {
  return "message " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog";
}

std::string message_frame(std::size_t i) {
  return R"({"type":"message","message_id":"m)" + std::to_string(i) + R"(","body":")" + body_of(i) +
         R"(","created_by":"bench-user","org_id":"org-1"})";
}

// What the proxy must answer, exactly: sorted keys, compact.
std::string reply_frame(std::size_t i) {
  return R"({"body":")" + body_of(i) + R"(","message_id":"m)" + std::to_string(i) +
         R"(","type":"reply"})";
}

asio::awaitable<void> drive(websocket::stream<beast::tcp_stream>& ws, Run& run) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  std::string hello = beast::buffers_to_string(buffer.data());
  if (hello != R"({"agent":"cli-proxy","type":"hello","version":1})") {
    run.failure = "unexpected hello: " + hello;
    co_return;
  }
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string(R"({"type":"welcome","org_id":"org-1"})")),
                          asio::use_awaitable);

  std::vector<Clock::time_point> sent(run.messages);
  std::size_t next = 0;
  auto send = [&]() -> asio::awaitable<void> {
    std::string frame = message_frame(next);
    sent[next] = Clock::now();
    ++next;
    co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
  };
  const std::size_t sample_every = std::max<std::size_t>(1, run.messages / RSS_SAMPLES);
  run.rss_before_kib = status_kib(run.child, "VmRSS");
  run.start = Clock::now();
  while (next < std::min(run.window, run.messages)) co_await send();
  for (std::size_t got = 0; got < run.messages; ++got) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    auto now = Clock::now();
    std::string reply = beast::buffers_to_string(buffer.data());
    if (reply != reply_frame(got)) {
      run.failure = "reply " + std::to_string(got) + " is wrong: " + reply;
      co_return;
    }
    run.latency_us[got] = std::chrono::duration<double, std::micro>(now - sent[got]).count();
    if ((got + 1) % sample_every == 0) run.rss_kib.push_back(status_kib(run.child, "VmRSS"));
    if (next < run.messages) co_await send();
  }
  run.end = Clock::now();
  run.hwm_kib = status_kib(run.child, "VmHWM");
  run.done = true;
}

asio::awaitable<void> serve(tcp::socket socket, Run& run) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::use_awaitable);
  if (websocket::is_upgrade(req)) {
    if (req.target() != "/ws/agent" ||
        req[http::field::authorization] != std::string("Bearer ") + TOKEN) {
      run.failure = "unexpected upgrade request";
      co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws.async_accept(req, asio::use_awaitable);
    co_await drive(ws, run);
    co_return;
  }
  http::response<http::string_body> res{http::status::not_found, 11};
  if (req.method() == http::verb::post && req.target() == "/oauth/token") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = std::string(R"({"access_token":")") + TOKEN +
                 R"(","token_type":"Bearer","expires_in":3600})";
  }
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::use_awaitable);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, Run& run) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), run),
                   [&run](std::exception_ptr e) {
                     if (!e || run.done || !run.failure.empty()) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& error) {
                       run.failure = std::string("lobby connection failed: ") + error.what();
                     }
                   });
  }
}

// Ends the run when it is done, has failed, or the proxy is gone.
asio::awaitable<void> watch(Run& run, asio::io_context& io) {
  asio::steady_timer tick(io);
  for (;;) {
    if (run.done || !run.failure.empty()) break;
    int status = 0;
    if (waitpid(run.child, &status, WNOHANG) == run.child) {
      run.failure = "the proxy ended early, status " + std::to_string(status);
      run.child = -1;
      break;
    }
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
  }
  io.stop();
}

pid_t start_proxy(const char* program, const std::string& port) {
  std::string identity = "http://127.0.0.1:" + port;
  std::string lobby = "ws://127.0.0.1:" + port + "/ws/agent";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The proxy must not outlive a driver that is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  setenv("QUORVANTA_IDENTITY_URL", identity.c_str(), 1);
  execl(program, program, "agent", "proxy", "--echo", "--client-id", "bench-agent",
        "--client-secret", "bench-secret", "--lobby-url", lobby.c_str(),
        static_cast<char*>(nullptr));
  _exit(127);
}

double percentile(const std::vector<double>& sorted, double p) {
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: lobby_driver PROGRAM MESSAGES WINDOW SECONDS\n";
    return 2;
  }
  Run run;
  run.messages = std::stoul(argv[2]);
  run.window = std::max<std::size_t>(1, std::stoul(argv[3]));
  run.latency_us.resize(run.messages);
  if (run.messages == 0) return 2;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  run.child = start_proxy(argv[1], std::to_string(acceptor.local_endpoint().port()));
  if (run.child < 0) {
    std::perror("fork");
    return 1;
  }
  asio::steady_timer deadline(io, std::chrono::seconds(std::stoi(argv[4])));
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    if (run.failure.empty()) run.failure = "time limit reached";
    io.stop();
  });
  asio::co_spawn(io, listen(acceptor, run), asio::detached);
  asio::co_spawn(io, watch(run, io), asio::detached);
  io.run();

  // Ctrl-C, as a user stops it; it must end by itself within five seconds.
  int status = 0;
  rusage usage{};
  if (run.child > 0) {
    kill(run.child, run.done ? SIGINT : SIGKILL);
    auto limit = Clock::now() + std::chrono::seconds(5);
    while (wait4(run.child, &status, WNOHANG, &usage) == 0) {
      if (Clock::now() > limit) {
        kill(run.child, SIGKILL);
        wait4(run.child, &status, 0, &usage);
        if (run.failure.empty()) run.failure = "the proxy did not stop on Ctrl-C";
        break;
      }
      usleep(10000);
    }
  }
  if (run.failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.failure = "the proxy ended with status " + std::to_string(status);
  }
  if (!run.failure.empty()) {
    std::cerr << "lobby_driver: " << run.failure << "\n";
    return 1;
  }

  double seconds = std::chrono::duration<double>(run.end - run.start).count();
  std::vector<double> sorted = run.latency_us;
  std::sort(sorted.begin(), sorted.end());
  double cpu_us = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) /
                  static_cast<double>(run.messages);
  std::printf("  %zu messages, window %zu: %.0f msg/s, reply latency median %.1f us, p99 %.1f us\n",
              run.messages, run.window, static_cast<double>(run.messages) / seconds,
              percentile(sorted, 0.5), percentile(sorted, 0.99));
  std::printf("  proxy RSS KiB before the first message %ld, then every %zu replies:",
              run.rss_before_kib, run.messages / run.rss_kib.size());
  for (long kib : run.rss_kib) std::printf(" %ld", kib);
  // Growth is counted from the first sample, once buffers and caches are warm,
  // to the last; one small allocation lost per message (32 bytes at least)
  // would add some 3 MiB over 100,000 messages.
  long growth = run.rss_kib.back() - run.rss_kib.front();
  std::printf(
      "\n  RSS growth over the run: %+ld KiB (%s); peak %ld KiB; "
      "proxy CPU %.1f us per message\n",
      growth, growth <= 256 ? "flat" : "growing", run.hwm_kib, cpu_us);
  return 0;
}
