// git's credential request as the helper reads it from standard input: lines
// of key=value up to the first empty line, matched against the git service.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "commands/git.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto request = parse_credential_request(fuzz::as_text(data, size));
  for (const auto& [key, value] : request.pairs) {
    fuzz::check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                "a pair stays within its line");
    fuzz::check(key.find('=') == std::string::npos, "a key ends at the first '='");
  }
  request_matches_git_host(request, "https://git.example.test");
  request_matches_git_host(request, "http://127.0.0.1:8080/base/");
  if (const std::string* path = request.find("path")) {
    auto org = path_org_segment(*path);
    fuzz::check(!org || (!org->empty() && org->find('/') == std::string_view::npos),
                "the org is one path segment");
    path_has_dot_segment(*path);
  }
  return 0;
}
