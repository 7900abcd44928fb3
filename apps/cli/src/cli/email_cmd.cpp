#include "cli/email_cmd.hpp"

#include <string_view>
#include <utility>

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

Command create_command() {
  return Command("create")
      .set_about("Create or replace an email target (an `<alias>` → agent(s) + access policy)")
      .arg(alias_arg().about(
          "The alias — the org-local part of the address (`[a-z0-9._]`, no hyphen)"))
      .arg(Arg::option("agents", "agent", "AGENTS")
               .about("Agent name to route to (repeatable). At least one required")
               .is_required()
               .repeatable())
      .arg(Arg::option("default_agent", "default-agent", "DEFAULT_AGENT")
               .about("The agent a message routes to when several are listed"))
      .arg(Arg::flag("identity", "identity")
               .about("Allow any VERIFIED platform user (identity mode: they act as themselves)"))
      .arg(Arg::option("allow_domains", "allow-domain", "ALLOW_DOMAINS")
               .about("Allow any sender from this domain (allow-list mode; repeatable)")
               .repeatable())
      .arg(Arg::option("allow_addresses", "allow-address", "ALLOW_ADDRESSES")
               .about("Allow this exact sender address (allow-list mode; repeatable)")
               .repeatable());
}

std::expected<EmailSubcommand, std::string> read_email_subcommand(const std::string& name,
                                                                  const Matches& m) {
  if (name == "create") {
    auto alias = required_one(m, "alias");
    if (!alias) return std::unexpected(alias.error());
    return EmailCreate{std::move(*alias),  m.many("agents"),        m.one("default_agent"),
                       m.flag("identity"), m.many("allow_domains"), m.many("allow_addresses")};
  }
  if (name == "list") return EmailList{};
  if (name == "delete") {
    auto alias = required_one(m, "alias");
    if (!alias) return std::unexpected(alias.error());
    return EmailDelete{std::move(*alias)};
  }
  return std::unexpected(unrecognized_subcommand_message(name));
}

}  // namespace

void define_email_command(Command& cmd) {
  cmd.add_subcommand(create_command());
  cmd.add_subcommand(Command("list").set_about("List the org's email targets"));
  cmd.add_subcommand(
      Command("delete").set_about("Delete an email target by its alias").arg(alias_arg()));
  cmd.require_subcommand();
  cmd.set_after_long_help(email_examples());
}

std::expected<EmailCmd, std::string> read_email_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  auto command = read_email_subcommand(*name, *sub);
  if (!command) return std::unexpected(command.error());
  return EmailCmd{std::move(*command)};
}

}  // namespace quorvanta::cli
