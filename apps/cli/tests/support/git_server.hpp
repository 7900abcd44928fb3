#pragma once

// A smart-HTTP git server on 127.0.0.1 for end-to-end tests: git's own
// `git http-backend` run as a CGI program behind a small HTTP front that
// demands Basic authentication with the user "x-access-token" and one
// access token as the password. Every request is recorded with what
// credentials, if any, it carried.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvanta::test {

class GitHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string target;                        // path and query as sent
    std::optional<std::string> authorization;  // the header as sent, if any
    bool accepted = false;                     // it carried the right credentials
    bool held = false;                         // a fetch held by stall_fetches
  };

  // Serves the repositories created with add_repo; `token` is the password
  // that opens them.
  explicit GitHttpServer(std::string token);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  // "http://127.0.0.1:{port}".
  std::string url() const;

  // A bare repository served at /{org}/{name}.git holding one commit on
  // "main" with the given files (name to content).
  void add_repo(const std::string& org, const std::string& name,
                const std::map<std::string, std::string>& files);

  std::vector<Seen> requests() const;

  // From now on every fetch of objects (a POST to git-upload-pack that wants
  // some) is held without an answer until the server goes away: a clone that
  // stalls midway.
  void stall_fetches();
  // Answers the held fetches with 503 and holds no more.
  void fail_stalled_fetches();

  // The environment the server's own git runs need (no user or system
  // configuration involved).
  std::map<std::string, std::string> git_env() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path of `git` on PATH, or "git" when there is none.
std::string git_program();

// Whether `git` and its http-backend can be run here.
bool git_http_backend_available();

}  // namespace quorvanta::test
