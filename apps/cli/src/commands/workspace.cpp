#include "commands/workspace.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/request.hpp"
#include "commands/handler.hpp"
#include "services/build.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

// --project when given (an empty value included), else the profile's default.
std::optional<std::string> effective_project(const std::optional<std::string>& flag,
                                             const Context& ctx) {
  return flag ? flag : ctx.project;
}

// "org/slug", split at the first "/"; either side may be empty.
std::expected<services::TemplateRef, CliError> parse_template_ref(const std::string& value) {
  const auto slash = value.find('/');
  if (slash == std::string::npos) {
    return std::unexpected(CliError::usage(fmt::format(
        "--from-template must be `org/slug` (e.g. quorvanta/starter-node), got '{}'", value)));
  }
  return services::TemplateRef{value.substr(0, slash), value.substr(slash + 1)};
}

// The workspace exists but is not in the project. The failure line is shown
// even when quiet: a silent exit 0 would hide that the assignment is missing.
void report_failed_assignment(const Context& ctx, const std::string& name,
                              const std::string& project, const CliError& error) {
  const std::string summary =
      fmt::format("Workspace '{}' created, but assigning it to project {} failed: {}", name,
                  project, error.display());
  if (ctx.quiet) {
    write_stderr(escape_line(summary) + "\n");
    return;
  }
  print_guidance(
      ctx, summary,
      {fmt::format("quorvanta api PUT build:/api/repos/{}/project -f project_id={}   \u2014 retry",
                   name, project)},
      {});
}

Task workspace_create(const Context& ctx, cli::WorkspaceCreate& create) {
  std::optional<services::TemplateRef> from_template;
  if (create.from_template) {
    auto parsed = parse_template_ref(*create.from_template);
    if (!parsed) co_return std::unexpected(parsed.error());
    from_template = std::move(*parsed);
  }
  const auto project = effective_project(create.project, ctx);
  // The assignment puts the name into its path: a name it would refuse must
  // not leave a workspace created and unassigned behind.
  if (project) {
    if (auto refused = http::path_value_error(create.name)) co_return std::unexpected(*refused);
  }
  const services::NewRepo repo{create.name,      create.kind,   create.description,
                               create.template_, from_template, create.import_url};

  const ApiClient build = ctx.api(ctx.urls.build);
  auto answer = co_await services::create_repo(build, repo);
  if (!answer) co_return std::unexpected(answer.error());
  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Created workspace '{}'.", create.name));
  }

  if (project) {
    // The new repository is visible to the assignment only with a fresh token.
    co_await ctx.refresh_session();
    auto assigned = co_await services::set_repo_project(build, create.name, *project);
    if (!assigned) {
      report_failed_assignment(ctx, create.name, *project, assigned.error());
      render_value(ctx.output, *answer, ColumnSet(WORKSPACE_COLUMNS));
      co_return Result{};
    }
  }

  render_value(ctx.output, *answer, ColumnSet(WORKSPACE_COLUMNS));
  print_guidance(
      ctx,
      fmt::format("Workspace '{}' created{}.", create.name,
                  project ? fmt::format(" in project {}", *project) : ""),
      {"quorvanta workspace list   \u2014 confirm it appears",
       fmt::format("quorvanta build list {}   \u2014 builds once you push", create.name)},
      {"Open the editor and push code, or wire CI via `.forgejo/workflows/`. Verify in the "
       "portal too."});
  co_return Result{};
}

Task workspace_list(const Context& ctx, const cli::WorkspaceList& list) {
  const ApiClient build = ctx.api(ctx.urls.build);
  auto request = services::list_repos(build, effective_project(list.project, ctx));
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(WORKSPACE_COLUMNS));
  print_guidance(ctx, fmt::format("{} workspace(s) in the active org.", list_count(*answer)),
                 {"quorvanta workspace create <name>   \u2014 create another",
                  "quorvanta build list <name>         \u2014 builds for a workspace"},
                 {});
  co_return Result{};
}

}  // namespace

Task run_workspace_command(cli::WorkspaceCmd cmd, const Context& ctx) {
  co_return co_await std::visit(
      Overloaded{
          [&](cli::WorkspaceCreate& create) { return workspace_create(ctx, create); },
          [&](cli::WorkspaceList& list) { return workspace_list(ctx, list); },
      },
      cmd);
}

}  // namespace quorvanta
