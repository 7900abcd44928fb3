/*
 * Declares and reads the `email` command with its `create`, `list` and `delete` sub-commands,
 * through a SubcommandTable of declare and read functions. `create` takes the alias as a
 * positional, one or more agents, an optional default agent, an identity flag and repeatable
 * allow-list options. The parsed values are copied into EmailCreate in field order. The command's
 * long help ends with an examples block assembled by email_examples.
 */
#include "cli/email_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cli/engine/subcommands.hpp"

namespace quorvanta::cli {

namespace {

// The example domain of an outside organisation sits between the two halves.
constexpr std::string_view EMAIL_EXAMPLES_HEAD =
    "EXAMPLES\n"
    "# Your team emails their own agent (identity mode — verified users act as themselves):\n"
    "quorvanta email create assistant --agent assistant --identity\n"
    "\n"
    "# A customer-facing support address (allow-list mode — a whole domain, no account needed):\n"
    "quorvanta email create support --agent support-bot --allow-domain ";
// Written after the `--allow-domain ` that ends the head, so the example line reads
// `--allow-domain example.com`.
constexpr std::string_view EMAIL_EXAMPLE_DOMAIN = "example.com";
constexpr std::string_view EMAIL_EXAMPLES_TAIL =
    "\n"
    "\n"
    "quorvanta email list\n"
    "quorvanta email delete support\n"
    "\n"
    "The published address is hub+<your-org-slug>-<alias>@<mailbox>. Every rule requires\n"
    "DMARC to pass (email is spoofable).";

std::string email_examples() {
  std::string text(EMAIL_EXAMPLES_HEAD);
  text += EMAIL_EXAMPLE_DOMAIN;
  text += EMAIL_EXAMPLES_TAIL;
  return text;
}

Arg alias_arg() {
  return Arg::positional("alias", "ALIAS").is_required();
}

void declare_create(Command& cmd) {
  cmd.add_arg(
      alias_arg().about("The alias — the org-local part of the address (`[a-z0-9._]`, no hyphen)"));
  // The first name is the id the reader uses (`m.many("agents")`); the second is the spelling on
  // the command line, `--agent`.
  cmd.add_arg(Arg::option("agents", "agent", "AGENTS")
                  .about("Agent name to route to (repeatable). At least one required")
                  .is_required()
                  .repeatable());
  cmd.add_arg(Arg::option("default_agent", "default-agent", "DEFAULT_AGENT")
                  .about("The agent a message routes to when several are listed"));
  cmd.add_arg(
      Arg::flag("identity", "identity")
          .about("Allow any VERIFIED platform user (identity mode: they act as themselves)"));
  cmd.add_arg(Arg::option("allow_domains", "allow-domain", "ALLOW_DOMAINS")
                  .about("Allow any sender from this domain (allow-list mode; repeatable)")
                  .repeatable());
  cmd.add_arg(Arg::option("allow_addresses", "allow-address", "ALLOW_ADDRESSES")
                  .about("Allow this exact sender address (allow-list mode; repeatable)")
                  .repeatable());
}

Read<EmailCreate> read_create(const Matches& m) {
  auto alias = required_one(m, "alias");
  if (!alias) return std::unexpected(alias.error());
  // The aggregate is filled by position, so these values must stay in EmailCreate's field order:
  // alias, agents, default_agent, identity, allow_domains, allow_addresses. Only the alias is
  // checked here; absent options give an empty vector, an empty optional or false.
  return EmailCreate{std::move(*alias),  m.many("agents"),        m.one("default_agent"),
                     m.flag("identity"), m.many("allow_domains"), m.many("allow_addresses")};
}

// Entries follow EmailSubcommand's alternatives: create, list, delete.
constexpr SubcommandTable<EmailSubcommand> EMAIL_SUBCOMMANDS{
    {"create", "Create or replace an email target (an `<alias>` → agent(s) + access policy)",
     declare_create, read_create},
    {"list", "List the org's email targets", no_arguments, read_empty<EmailList>},
    {"delete", "Delete an email target by its alias",
     [](Command& cmd) { cmd.add_arg(alias_arg()); },
     [](const Matches& m) -> Read<EmailDelete> {
       auto alias = required_one(m, "alias");
       if (!alias) return std::unexpected(alias.error());
       return EmailDelete{std::move(*alias)};
     }},
};

}  // namespace

void define_email_command(Command& cmd) {
  EMAIL_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  // The examples are attached to the long help of `email` itself, so they appear once, below its
  // sub-command list.
  cmd.set_after_long_help(email_examples());
}

std::expected<EmailCmd, std::string> read_email_command(const Matches& m) {
  return EMAIL_SUBCOMMANDS.read<EmailCmd>(m);
}

}  // namespace quorvanta::cli
