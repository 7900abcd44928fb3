#pragma once

// Everything a command needs besides its own arguments.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "auth/token_provider.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "output.hpp"
#include "resolve.hpp"

namespace quorvanta {

namespace cli {
struct Cli;
}

struct Context {
  std::string profile;
  ServiceUrls urls;
  std::optional<std::string> project;
  std::optional<std::string> tenant_id;
  std::shared_ptr<const TokenProvider> tokens;
  std::shared_ptr<http::HttpClient> http;
  bool no_input = false;
  bool quiet = false;
  OutputFormat output;

  // Reads config.toml and the environment; every command runs this first.
  // `output` is the format main resolved from the command line.
  static std::expected<Context, CliError> create(const cli::Cli& cli, OutputFormat output);

  ApiClient api(std::string base_url) const;
  // The organization of the session's token; none on any failure.
  boost::asio::awaitable<std::optional<std::string>> current_org() const;
  // Drops the cached token and obtains a new one; false on any failure.
  boost::asio::awaitable<bool> refresh_session() const;
};

// The guidance footer on standard error, silenced by the Context's quiet flag.
void print_guidance(const Context& ctx, const std::optional<std::string>& summary,
                    const std::vector<std::string>& next_steps,
                    const std::vector<std::string>& notes);

}  // namespace quorvanta
