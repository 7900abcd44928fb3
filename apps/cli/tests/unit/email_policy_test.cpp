// Who may reach an email target: the rules in their fixed order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/email.hpp"

namespace quorvanta {
namespace {

// Checks that email_access_policy turns its three inputs into one JSON policy whose default effect
// is deny. The policy lists the verified-user rule first, then one rule per domain, then one per
// address, each in the order given. Domain text keeps its case, and a repeated domain gets a rule
// each time it appears. The identity rule routes to the user authority and the others to the
// agent, and every rule requires dmarc_pass.
TEST(EmailAccessPolicy, IdentityThenDomainsThenAddressesAsGiven) {
  const auto policy = email_access_policy(true, {"Example.COM", "b.org", "b.org"}, {"a@x.y"});
  EXPECT_EQ(
      policy.dump(),
      R"({"default_effect":"deny","rules":[)"
      R"({"effect":"allow","match":{"kind":"verified_user"},"require":"dmarc_pass","route":{"authority":"user"}},)"
      R"({"effect":"allow","match":{"kind":"domain","value":"Example.COM"},"require":"dmarc_pass","route":{"authority":"agent"}},)"
      R"({"effect":"allow","match":{"kind":"domain","value":"b.org"},"require":"dmarc_pass","route":{"authority":"agent"}},)"
      R"({"effect":"allow","match":{"kind":"domain","value":"b.org"},"require":"dmarc_pass","route":{"authority":"agent"}},)"
      R"({"effect":"allow","match":{"kind":"address","value":"a@x.y"},"require":"dmarc_pass","route":{"authority":"agent"}}],)"
      R"("version":1})");
}

// With the identity flag off and both lists empty, the rules array is empty, so only the default
// deny remains.
TEST(EmailAccessPolicy, NothingGrantedDeniesEveryone) {
  EXPECT_EQ(email_access_policy(false, {}, {}).dump(),
            R"({"default_effect":"deny","rules":[],"version":1})");
}

}  // namespace
}  // namespace quorvanta
