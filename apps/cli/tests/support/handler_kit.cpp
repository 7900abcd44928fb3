/*
 * Implements the end-to-end handler fixture and its helpers. HandlerTest points quorvanta's runs
 * at a temporary home and the fake identity, registry, build and lobby services through
 * environment variables. Every run, or group of runs, is then checked for secrets in its streams
 * and in the files under the home. The secrets start as the kit's four known ones, and cache_token
 * and answer_refresh_with_new_token add more. StopWithRequestOut links a fake route's handler to a
 * test thread through shared atomics, so a request that is out can stop the process that sent it.
 */
#include "support/handler_kit.hpp"

#include <signal.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "support/hang_guard.hpp"

namespace quorvanta::test {

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Values are inserted without escaping, so they must hold no quote or backslash. For example, org
// "org-1" gives "org_id": "org-1", and nullopt gives null.
std::string cached_token_text(const std::string& access_token, std::int64_t expires_at,
                              const std::optional<std::string>& org_id,
                              const std::optional<std::string>& scope) {
  auto quoted = [](const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : std::string("null");
  };
  return "{\n  \"access_token\": \"" + access_token +
         "\",\n  \"expires_at\": " + std::to_string(expires_at) +
         ",\n  \"org_id\": " + quoted(org_id) + ",\n  \"scope\": " + quoted(scope) + "\n}";
}

namespace {

// Whether every thread of process `pid` is stopped, as /proc shows it.
bool all_threads_stopped(int pid) {
  // A thread's state letter follows the last ')' in its stat line, because the command name may
  // itself contain ')'. "T" means stopped.
  std::error_code ec;
  int threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = read_file(task.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.compare(name_end, 3, ") T") != 0) return false;
    ++threads;
  }
  // An unreadable task directory leaves ec set and zero threads counted, so a process that has
  // gone counts as not stopped.
  return !ec && threads > 0;
}

}  // namespace

// Shared by the handler, which runs on a server thread, and by the test thread. The test writes
// pid and the handler writes stopped.
struct StopWithRequestOut::State {
  std::atomic<int> pid{0};
  std::atomic<bool> stopped{false};
};

StopWithRequestOut::StopWithRequestOut() : state_(std::make_shared<State>()) {}

Handler StopWithRequestOut::then_answer(FakeResponse answer) const {
  return [state = state_, answer = std::move(answer)](const RecordedRequest&) {
    // Waits up to HANG_GUARD for stopped() to name a process. If none is named, or SIGSTOP fails,
    // it answers without stopping anything.
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    while (state->pid == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (state->pid != 0 && ::kill(state->pid, SIGSTOP) == 0) {
      // Answers only once every thread shows stopped, or the deadline passes, so the answer
      // arrives while the whole process is paused.
      while (!all_threads_stopped(state->pid) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      state->stopped = all_threads_stopped(state->pid);
    }
    return answer;
  };
}

bool StopWithRequestOut::stopped(const ChildProcess& child) const {
  // Setting the pid is what releases the waiting handler; `eventually` then waits until the
  // handler has stopped the child or the child has ended.
  state_->pid = child.pid();
  eventually([&] { return state_->stopped || child.ended(); });
  return state_->stopped;
}

const std::string HandlerTest::OTHER_LOGIN = api_key_login("other", "other-id", OTHER_SECRET);

// access_token_ is declared before secrets_, so it is already built when it goes into secrets_.
// SignedOut returns before any login or token is written.
HandlerTest::HandlerTest(Start start)
    : access_token_(fake_jwt(R"({"org":"org-1","sub":"user-1","scope":"openid"})")),
      secrets_{access_token_, REFRESH_TOKEN, CLIENT_SECRET, OTHER_SECRET} {
  if (start == Start::SignedOut) return;
  sign_in_oauth();
  cache_token(access_token_);
}

std::map<std::string, std::string> HandlerTest::env() const {
  auto env = home_.env();
  env["QUORVANTA_IDENTITY_URL"] = identity_.url();
  env["QUORVANTA_REGISTRY_URL"] = registry_.url();
  env["QUORVANTA_BUILD_URL"] = build_.url();
  env["QUORVANTA_LOBBY_URL"] = lobby_.url();
  return env;
}

namespace {

RunOptions options_for(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                       const std::map<std::string, std::string>& extra) {
  RunOptions options;
  options.argv = {cli_binary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  // A key in `extra` replaces the kit's value for it.
  for (const auto& [k, v] : extra) options.env[k] = v;
  return options;
}

}  // namespace

RunResult HandlerTest::run(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra,
                           std::optional<std::string> stdin_text) {
  RunOptions options = options_for(args, env(), extra);
  options.stdin_text = std::move(stdin_text);
  options.cwd = cwd_;
  RunResult r = run_process(options);
  // Checks both streams together for leaks.
  expect_no_leak("stdout:\n" + r.out + "\nstderr:\n" + r.err);
  return r;
}

std::vector<RunResult> HandlerTest::run_together(
    const std::vector<std::vector<std::string>>& commands,
    const std::vector<std::map<std::string, std::string>>& envs) {
  std::vector<RunResult> results(commands.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    RunOptions options = options_for(
        commands[i], env(), i < envs.size() ? envs[i] : std::map<std::string, std::string>{});
    options.cwd = cwd_;
    // Each thread writes only its own slot of results, so no lock is needed. The join below comes
    // before any slot is read.
    threads.emplace_back([&results, i, options] { results[i] = run_process(options); });
  }
  for (auto& t : threads) t.join();
  std::string shown;
  for (const auto& r : results) shown += "stdout:\n" + r.out + "\nstderr:\n" + r.err + "\n";
  expect_no_leak(shown);
  return results;
}

std::unique_ptr<ChildProcess> HandlerTest::start(const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& extra) {
  return std::make_unique<ChildProcess>(options_for(args, env(), extra));
}

void HandlerTest::expect_no_leak(std::string_view shown) {
  EXPECT_THAT(secrets_in(shown, secrets_), ::testing::IsEmpty()) << shown;
  EXPECT_THAT(files_with_secrets(home_.root(), secrets_), ::testing::IsEmpty());
}

std::string HandlerTest::oauth_login(const std::string& profile, const std::string& org) {
  return "[credentials." + profile +
         "]\n"
         "kind = \"oauth\"\n"
         "client_id = \"fim_cpqpffudz\"\n"
         "refresh_token = \"" +
         REFRESH_TOKEN + "\"\norg_id = \"" + org + "\"\n";
}

std::string HandlerTest::api_key_login(const std::string& profile, const std::string& client_id,
                                       const std::string& client_secret) {
  return "[credentials." + profile + "]\nkind = \"api_key\"\nclient_id = \"" + client_id +
         "\"\nclient_secret = \"" + client_secret + "\"\n";
}

void HandlerTest::sign_in_oauth(const std::string& profile, const std::string& org) {
  write_file(credentials_file(), oauth_login(profile, org));
}

void HandlerTest::sign_in_api_key(const std::string& profile) {
  write_file(credentials_file(), api_key_login(profile));
}

void HandlerTest::sign_out() {
  // Removes the whole cache directory, so every profile's cached token goes too.
  std::filesystem::remove(credentials_file());
  std::filesystem::remove_all(home_.cache_dir());
}

void HandlerTest::cache_token(const std::string& access_token, std::int64_t valid_for,
                              const std::optional<std::string>& org,
                              const std::optional<std::string>& scope, const std::string& profile) {
  write_file(token_file(profile),
             cached_token_text(access_token, now_seconds() + valid_for, org, scope));
  // From here on the leak check also looks for this token.
  add_secret(access_token);
}

std::string HandlerTest::answer_refresh_with_new_token() {
  // The "v" claim makes this token differ from access_token_, and it is counted as a secret before
  // the refresh can hand it out.
  std::string fresh = fake_jwt(R"({"org":"org-1","sub":"user-1","v":2})");
  add_secret(fresh);
  identity_.answer_refresh(
      FakeResponse::json(200, "{\"access_token\":\"" + fresh + "\",\"expires_in\":3600}"));
  return fresh;
}

}  // namespace quorvanta::test
