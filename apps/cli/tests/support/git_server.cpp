/*
 * Runs a smart-HTTP git server on a free loopback port for tests. The constructor makes a
 * temporary root holding repos/ and serves every GET and POST on a background thread through
 * Impl::serve. serve records each request under the mutex, answers 401 to wrong credentials, and
 * may hold object fetches on stopping_cv; everything else goes to `git http-backend` through
 * run_backend, and parse_cgi turns the output into the response. add_repo builds bare repositories
 * with run_git in the same environment, which ignores user and system configuration. The
 * destructor wakes held requests, stops the server, joins its thread and deletes the root.
 */
#include "support/git_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <httplib.h>

#include "http/encoding.hpp"
#include "support/process.hpp"

namespace quorvanta::test {

namespace fs = std::filesystem;

namespace {

// Runs git for the fixture's own setup; any failure ends the test run loudly.
void run_git(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
             const fs::path& cwd) {
  // `args` must not be empty, because the error message names args.front().
  RunOptions options;
  options.argv = {git_program()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = env;
  options.cwd = cwd;
  RunResult r = run_process(options);
  if (r.exit_code != 0) {
    throw std::runtime_error("git " + args.front() + " failed: " + r.err);
  }
}

// The CGI answer: headers, an empty line, the body.
struct CgiAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/octet-stream";
  std::string body;
};

// The CRLF blank line is looked for first, then a bare LF one. body_at is only used once a
// separator has been found.
CgiAnswer parse_cgi(const std::string& output) {
  CgiAnswer answer;
  std::size_t end = output.find("\r\n\r\n");
  std::size_t body_at = end + 4;
  if (end == std::string::npos) {
    end = output.find("\n\n");
    body_at = end + 2;
  }
  // Without a blank line there is no header block, so the output becomes a 502. Empty output, as
  // when git could not be spawned, ends here too.
  if (end == std::string::npos) {
    answer.status = 502;
    answer.content_type = "text/plain";
    answer.body = "bad CGI output";
    return answer;
  }
  std::string_view head(output.data(), end);
  // Header lines are split on LF with any trailing CR removed. Lines without a colon are skipped,
  // and names are matched case-sensitively.
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "Status") {
        // atoi reads only the leading number, so "Status: 404 Not Found" gives 404.
        answer.status = std::atoi(std::string(value).c_str());
      } else if (name == "Content-Type") {
        answer.content_type = value;
      } else if (name != "Content-Length") {
        answer.headers.emplace_back(std::move(name), std::string(value));
      }
    }
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  answer.body = output.substr(body_at);
  return answer;
}

}  // namespace

// `mutex` guards seen, stall_fetches, fail_stalled and stopping. stopping_cv wakes held fetches
// when either flag changes.
struct GitHttpServer::Impl {
  std::string token;
  fs::path root;  // a temporary folder: repos/ is what the backend serves
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<unsigned> next_body{0};
  mutable std::mutex mutex;
  std::vector<Seen> seen;
  bool stall_fetches = false;
  bool fail_stalled = false;
  bool stopping = false;
  std::condition_variable stopping_cv;

  // HOME is the temporary root, and global and system configuration are switched off, so the
  // tester's own git settings cannot change any run. PATH falls back to a fixed list when unset.
  std::map<std::string, std::string> git_env() const {
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = root.string();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_CONFIG_GLOBAL"] = "/dev/null";
    return env;
  }

  // Runs git http-backend for one request: the body on its standard input
  // (from a file, so a large body cannot dead-lock against its output).
  CgiAnswer run_backend(const httplib::Request& req) {
    // The atomic counter gives every request its own body file, since the server's threads may run
    // several requests at once.
    fs::path body_file = root / ("body-" + std::to_string(next_body++));
    write_file(body_file, req.body);

    std::map<std::string, std::string> env = git_env();
    env["GIT_PROJECT_ROOT"] = (root / "repos").string();
    env["GIT_HTTP_EXPORT_ALL"] = "1";
    env["REQUEST_METHOD"] = req.method;
    env["PATH_INFO"] = req.path;
    std::string_view target = req.target;
    auto qmark = target.find('?');
    // Everything after '?' is passed on; for example "/o/r.git/info/refs?service=git-upload-pack"
    // gives "service=git-upload-pack".
    env["QUERY_STRING"] = qmark == std::string_view::npos ? "" : target.substr(qmark + 1);
    env["CONTENT_TYPE"] = req.get_header_value("Content-Type");
    env["CONTENT_LENGTH"] = std::to_string(req.body.size());
    // The user named here is the one serve() has just checked the credentials for.
    env["REMOTE_USER"] = "x-access-token";
    env["REMOTE_ADDR"] = "127.0.0.1";
    if (req.has_header("Git-Protocol")) env["GIT_PROTOCOL"] = req.get_header_value("Git-Protocol");
    // envp points into env_text's strings, so env_text must stay alive until the spawn has
    // happened.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the write end dup'd onto its stdout.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is the body file and its stderr goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, body_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string git = "git", sub = "http-backend";
    char* argv[] = {git.data(), sub.data(), nullptr};
    pid_t pid = 0;
    int err = posix_spawnp(&pid, "git", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    if (err == 0) {
      char buffer[65536];
      for (;;) {
        // Reads until end-of-file, retrying on EINTR; any other error ends the read with whatever
        // output has arrived.
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
          output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      int status = 0;
      // Reaps the child, retrying on EINTR. Its exit status is not used: the answer rests only on
      // what it printed.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(out[0]);
    fs::remove(body_file);
    return parse_cgi(output);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Seen record;
    record.method = req.method;
    record.target = req.target;
    if (req.has_header("Authorization"))
      record.authorization = req.get_header_value("Authorization");
    // Only an exact match with "Basic " + base64("x-access-token:" + token) is accepted. A missing
    // header is an empty optional and never matches.
    record.accepted =
        record.authorization == "Basic " + http::base64_encode("x-access-token:" + token);
    // Only the fetch of objects asks for them ("want"); the listing of refs
    // before it goes through, so the clone is well under way when it stalls.
    const bool fetch = req.method == "POST" && req.path.ends_with("/git-upload-pack") &&
                       req.body.find("want ") != std::string::npos;
    {
      std::lock_guard lock(mutex);
      // `held` is decided under the same lock as the record is stored, so a snapshot from
      // requests() shows whether this fetch was held.
      record.held = record.accepted && fetch && stall_fetches;
      seen.push_back(record);
    }
    if (!record.accepted) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }
    if (record.held) {
      std::unique_lock lock(mutex);
      // A held request keeps one server thread until the destructor sets `stopping` or
      // fail_stalled_fetches clears stall_fetches. Either way it gets a 503, because only
      // fail_stalled_fetches clears the flag.
      stopping_cv.wait(lock, [this] { return stopping || !stall_fetches; });
      if (stopping || fail_stalled) {
        res.status = 503;
        return;
      }
    }
    CgiAnswer answer = run_backend(req);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, answer.content_type);
  }
};

// The handler captures `this` and reaches Impl through impl_, which lives until the destructor has
// joined the server thread.
GitHttpServer::GitHttpServer(std::string token) : impl_(std::make_unique<Impl>()) {
  impl_->token = std::move(token);
  char pattern[] = "/tmp/quorvanta-git-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->root = pattern;
  fs::create_directories(impl_->root / "repos");

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  // Binds before the thread starts, so the port is known at once. A result of zero or less means
  // no port could be bound.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("git server: cannot bind 127.0.0.1");
  // The busy-wait lets url() be used as soon as the constructor returns.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Held handlers are woken before server.stop(), so the join does not wait on requests parked on
// stopping_cv. remove_all takes an error_code so a failed cleanup cannot throw from the
// destructor.
GitHttpServer::~GitHttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  fs::remove_all(impl_->root, ec);
}

std::string GitHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::map<std::string, std::string> GitHttpServer::git_env() const {
  return impl_->git_env();
}

void GitHttpServer::add_repo(const std::string& org, const std::string& name,
                             const std::map<std::string, std::string>& files) {
  // The work tree lives under root/work; only the bare clone under repos/ is served.
  const fs::path work = impl_->root / "work" / org / name;
  fs::create_directories(work);
  auto env = git_env();
  // A fixed author and committer let commits be made without any user configuration.
  env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Fixture";
  env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "fixture@example.test";
  run_git(env, {"init", "-q", "-b", "main", "."}, work);
  for (const auto& [file, content] : files) write_file(work / file, content);
  run_git(env, {"add", "-A"}, work);
  run_git(env, {"commit", "-q", "-m", "first"}, work);
  // A second commit, so a shallow clone is told apart from a full one.
  write_file(work / ".history", "second\n");
  run_git(env, {"add", "-A"}, work);
  run_git(env, {"commit", "-q", "-m", "second"}, work);
  // The bare clone lands at repos/{org}/{name}.git, which GIT_PROJECT_ROOT exposes as
  // /{org}/{name}.git.
  const fs::path bare = impl_->root / "repos" / org / (name + ".git");
  fs::create_directories(bare.parent_path());
  run_git(env, {"clone", "-q", "--bare", work.string(), bare.string()}, impl_->root);
}

std::vector<GitHttpServer::Seen> GitHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void GitHttpServer::stall_fetches() {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_fetches = true;
}

void GitHttpServer::fail_stalled_fetches() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stall_fetches = false;
    impl_->fail_stalled = true;
  }
  impl_->stopping_cv.notify_all();
}

// Tries each PATH entry in order and returns the first executable `git`; with PATH unset it
// searches /usr/bin and /bin.
std::string git_program() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (;;) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return "git";
    dirs.remove_prefix(colon + 1);
  }
}

bool git_http_backend_available() {
  RunOptions options;
  // Passes only when `git --exec-path` runs and an executable git-http-backend sits in that
  // directory; the shell gets nothing but PATH.
  options.argv = {"/bin/sh", "-c",
                  "git --exec-path >/dev/null && test -x \"$(git --exec-path)/git-http-backend\""};
  const char* path = std::getenv("PATH");
  options.env["PATH"] = path ? path : "/usr/bin:/bin";
  return run_process(options).exit_code == 0;
}

}  // namespace quorvanta::test
