// The unit tests' entry point. ctest runs this program once a suite, so a
// suite reads as one result: a suite in which nothing failed but something
// was skipped ends with SKIPPED_EXIT_CODE, which ctest shows as "Skipped";
// any failure still ends it with 1, skipped tests or not.

#include <gtest/gtest.h>

namespace {

// What cmake/gtest_suites.cmake gives ctest as the suites' SKIP_RETURN_CODE.
constexpr int SKIPPED_EXIT_CODE = 77;

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? SKIPPED_EXIT_CODE : 0;
}
