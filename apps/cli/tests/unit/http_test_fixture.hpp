#pragma once

// A temporary HOME, a fake service on 127.0.0.1 and the program's configured
// HTTP client, for tests of the token provider and the JSON request function.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "context.hpp"
#include "http/client.hpp"
#include "support/fake_http.hpp"
#include "token_cache.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta::testing {

inline constexpr const char* TEST_PROFILE = "test";
// A far-future expiry: a cached token that is always good.
inline constexpr std::int64_t FAR_FUTURE = 4'000'000'000;

class HttpFixture : public UserFilesTest {
 protected:
  void SetUp() override {
    UserFilesTest::SetUp();
    // A proxy from the developer's environment must not catch 127.0.0.1.
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    auto client = http::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    http_ = *client;
    // Warnings go where the program sends them.
    provider_ = std::make_shared<const TokenProvider>(
        TokenProvider{TEST_PROFILE, service_.url(), http_, write_stderr});
  }

  // Puts a valid bearer token into the profile's cache.
  void cache_token(const std::string& token, std::int64_t expires_at = FAR_FUTURE) {
    ASSERT_TRUE(save_cached_token(TEST_PROFILE, CachedToken{token, expires_at, {}, {}}));
  }

  ApiClient api(std::optional<std::string> tenant = std::nullopt) const {
    return ApiClient{service_.url(), std::move(tenant), provider_, http_};
  }

  test::ScopedEnv proxy_env_{"NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  test::FakeHttpService service_;
  std::shared_ptr<http::HttpClient> http_;
  std::shared_ptr<const TokenProvider> provider_;
};

}  // namespace quorvanta::testing
