/*
 * Runs the project subcommands against the identity service, inside the organization named by the
 * access token's claim. create, list and view first obtain that organization through
 * current_org_required, which also refuses a claim that could not sit in a request path. use only
 * writes the profile's default project into config.toml and sends nothing. run_project_command
 * dispatches the parsed variant and wraps the synchronous use in ready, so that all four branches
 * yield a task.
 */
#include "commands/project.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "commands/handler.hpp"
#include "config.hpp"
#include "config_files.hpp"
#include "services/identity.hpp"
#include "strict_json.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

Task project_create(const Context& ctx, cli::ProjectCreate& create) {
  auto org = co_await current_org_required(ctx);
  if (!org) co_return std::unexpected(org.error());

  const ApiClient identity = ctx.api(ctx.urls.identity);
  // The slug is copied while name and description are moved out; the slug is still needed for the
  // messages and as the fallback id below.
  const services::NewProject project{create.slug, std::move(create.name),
                                     std::move(create.description)};
  auto request = services::create_project(identity, *org, project);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  // When the answer has no string id, the slug stands in, so for a slug of web the hint reads
  // `--project web`.
  const std::string id = string_member(*answer, "id").value_or(create.slug);

  // The new project shows in the token's claims only after a fresh token;
  // a failure here leaves the old one, which still works.
  co_await ctx.refresh_session();

  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Created project '{}' in org {}.", create.slug, *org));
  }
  render_value(ctx.output, *answer, ColumnSet(PROJECT_COLUMNS));
  print_guidance(
      ctx, fmt::format("Project '{}' created (id {}).", create.slug, id),
      {fmt::format("quorvanta workspace create <name> --project {}   \u2014 add a workspace to it",
                   id),
       "quorvanta project list   \u2014 see all projects"},
      {});
  co_return Result{};
}

Task project_list(const Context& ctx) {
  auto org = co_await current_org_required(ctx);
  if (!org) co_return std::unexpected(org.error());

  const ApiClient identity = ctx.api(ctx.urls.identity);
  auto answer = co_await services::list_projects(identity, *org);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(PROJECT_COLUMNS));

  const std::size_t count = list_count(*answer);
  std::vector<std::string> notes;
  // An empty org gets an extra note, so that zero projects does not read as a failure or as
  // deployments being missing.
  if (count == 0) {
    notes.emplace_back(
        "No projects yet. Projects are optional groupings; deployments without one still "
        "appear in `quorvanta app list`.");
  }
  print_guidance(
      ctx, fmt::format("{} project(s) in org {}.", count, *org),
      {"quorvanta project use <id>   \u2014 set a default project filter for this profile",
       "quorvanta app list --project <id>   \u2014 list a project's deployments"},
      notes);
  co_return Result{};
}

Task project_view(const Context& ctx, const std::string& slug) {
  // A slug the path would refuse is the user's mistake, told before the
  // login is looked at.
  if (auto refused = http::path_value_error(slug)) co_return std::unexpected(*refused);
  // The org is fetched only after the slug passes, so a bad slug is reported even when there is no
  // login.
  auto org = co_await current_org_required(ctx);
  if (!org) co_return std::unexpected(org.error());

  const ApiClient identity = ctx.api(ctx.urls.identity);
  auto answer = co_await services::get_project(identity, *org, slug);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(PROJECT_COLUMNS));
  co_return Result{};
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, CliError>> current_org_required(
    const Context& ctx) {
  auto org = co_await ctx.current_org();
  if (!org) {
    co_return std::unexpected(
        CliError::auth("cannot determine current organization; run `quorvanta auth login`"));
  }
  // The claim goes into every project path. One that would change the path
  // is no fault of the command line: the session's token cannot serve here.
  if (http::path_value_error(*org)) {
    co_return std::unexpected(CliError::auth(
        fmt::format("the token's organization claim '{}' is not a usable organization id; run "
                    "`quorvanta auth login`",
                    strict_json::excerpt(*org))));
  }
  co_return std::move(*org);
}

std::expected<void, CliError> project_use(const Context& ctx, const std::string& id) {
  // The name is checked before update_config is called, so a refused name never reaches
  // config.toml.
  if (auto named = check_profile_name_to_store(ctx.profile); !named) return named;
  auto saved = update_config([&](Config& config) -> std::expected<void, CliError> {
    // operator[] creates the profile's entry when config.toml has none yet, so use works for a
    // profile that was never written.
    config.profiles[ctx.profile].project = id;
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Default project for profile '{}' set to {}.", ctx.profile, id));
  }
  render_value(ctx.output, json{{"profile", ctx.profile}, {"project", id}});
  return {};
}

Task run_project_command(cli::ProjectCmd cmd, const Context& ctx) {
  co_return co_await std::visit(
      Overloaded{
          [&](cli::ProjectCreate& create) { return project_create(ctx, create); },
          [&](cli::ProjectList) { return project_list(ctx); },
          [&](cli::ProjectView& view) { return project_view(ctx, view.slug); },
          [&](cli::ProjectUse& use) { return ready(project_use(ctx, use.id)); },
      },
      cmd.command);
}

}  // namespace quorvanta
