/*
 * Runs the `email` subcommands against the lobby service. run_email_command visits the parsed
 * command. create checks that some sender is allowed, builds the request body with an access
 * policy from email_access_policy, and reports the published address. list renders the targets
 * with a count, and delete confirms by alias. email_access_policy builds the identity rule inline
 * and the domain and address rules through agent_rule.
 */
#include "commands/email.hpp"

#include <fmt/format.h>

#include "api/request.hpp"
#include "commands/handler.hpp"
#include "services/lobby.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// A sender allowed by the agent's authority after DMARC has passed.
json agent_rule(const char* kind, const std::string& value) {
  // Every agent rule has the same shape; only the match kind ("domain" or "address") and its value
  // differ.
  return {{"effect", "allow"},
          {"match", {{"kind", kind}, {"value", value}}},
          {"require", "dmarc_pass"},
          {"route", {{"authority", "agent"}}}};
}

// Lists the org's email targets and adds a note when there are none.
Task email_list(const Context& ctx) {
  const ApiClient lobby = ctx.api(ctx.urls.lobby);
  auto request = services::list_email_targets(lobby);
  // boost::asio awaitables are move-only, so the request is awaited as an rvalue.
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(EMAIL_TARGET_COLUMNS));
  const std::size_t count = list_count(*answer);
  std::vector<std::string> notes;
  // The note appears only when the list is empty.
  if (count == 0) notes.emplace_back("No email targets yet.");
  print_guidance(ctx, fmt::format("{} email target(s).", count),
                 {"quorvanta email create <alias> --agent <name> --identity   \u2014 add one"},
                 notes);
  co_return Result{};
}

Task email_create(const Context& ctx, const cli::EmailCreate& create) {
  // With no identity, domain or address, the policy would deny everyone, so this is refused before
  // any request.
  if (!create.identity && create.allow_domains.empty() && create.allow_addresses.empty()) {
    co_return std::unexpected(
        CliError::usage("specify who may reach this target: --identity, --allow-domain <d>, and/or "
                        "--allow-address <a>"));
  }
  // default_agent is sent as JSON null when the flag is absent.
  const json body = {
      {"access",
       email_access_policy(create.identity, create.allow_domains, create.allow_addresses)},
      {"agents", create.agents},
      {"alias", create.alias},
      {"default_agent", create.default_agent ? json(*create.default_agent) : json(nullptr)},
  };

  const ApiClient lobby = ctx.api(ctx.urls.lobby);
  auto request = services::create_email_target(lobby, body);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  // The fallback text stands in when the answer has no string "address".
  const std::string address =
      string_member(*answer, "address").value_or("(mailbox not configured)");

  render_value(ctx.output, *answer, ColumnSet(EMAIL_TARGET_COLUMNS));
  // The headline tells the user which address to publish.
  print_guidance(ctx,
                 fmt::format("Email target '{}' created \u2014 publish {}", create.alias, address),
                 {"quorvanta email list   \u2014 see the org's email targets",
                  fmt::format("quorvanta email delete {}   \u2014 remove it", create.alias)},
                 {});
  co_return Result{};
}

// Deletes a target by alias.
Task email_delete(const Context& ctx, const std::string& alias) {
  const ApiClient lobby = ctx.api(ctx.urls.lobby);
  // Whatever the answer holds, the target is gone once the request succeeds.
  auto request = services::delete_email_target(lobby, alias);
  auto answer = co_await std::move(request);
  // Success output depends only on the alias, not on the answer's contents.
  if (!answer) co_return std::unexpected(answer.error());
  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Deleted email target '{}'.", alias));
  }
  // Machine-readable formats get {"alias", "deleted": true}.
  render_value(ctx.output, json{{"alias", alias}, {"deleted", true}});
  co_return Result{};
}

}  // namespace

// Example: identity true, domains {"a.test"}, no addresses gives two rules. A verified_user rule
// routes to the user authority, and a domain rule for a.test routes to the agent authority. Both
// require dmarc_pass.
json email_access_policy(bool identity, const std::vector<std::string>& allow_domains,
                         const std::vector<std::string>& allow_addresses) {
  json rules = json::array();
  if (identity) {
    rules.push_back({{"effect", "allow"},
                     {"match", {{"kind", "verified_user"}}},
                     {"require", "dmarc_pass"},
                     {"route", {{"authority", "user"}}}});
  }
  for (const auto& domain : allow_domains) rules.push_back(agent_rule("domain", domain));
  for (const auto& address : allow_addresses) rules.push_back(agent_rule("address", address));
  // Any sender no rule matches is denied; version 1 is sent with every policy.
  return {{"default_effect", "deny"}, {"rules", std::move(rules)}, {"version", 1}};
}

// Each alternative starts its handler; the visit result is awaited here so `ctx` stays referenced
// only while this frame lives.
Task run_email_command(cli::EmailCmd cmd, const Context& ctx) {
  co_return co_await std::visit(
      Overloaded{
          [&](const cli::EmailCreate& create) { return email_create(ctx, create); },
          [&](cli::EmailList) { return email_list(ctx); },
          [&](const cli::EmailDelete& del) { return email_delete(ctx, del.alias); },
      },
      cmd.command);
}

}  // namespace quorvanta
