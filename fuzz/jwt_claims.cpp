// Claims read out of an access token: any text is a token to these readers,
// and they answer or say "none", never more.

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/claims.hpp"
#include "check.hpp"
#include "commands/git.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  std::string token(fuzz::as_text(data, size));
  auto claims = decode_token_claims(token);
  auto org = token_org_id(token);
  fuzz::check(!org || (claims && claims->is_object()), "a claim comes from an object payload");
  token_org_slug(token);
  token_has_git_scope(token);
  return 0;
}
