# Compiler flags of the fuzz build (QUORVANTA_FUZZ): every object, the
# program's own included, is instrumented for libFuzzer's coverage and
# checked by AddressSanitizer and UBSan.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # libstdc++ 12 builds std::expected on conditionally trivial destructors,
  # which clang compiles from version 16 on.
  message(FATAL_ERROR "QUORVANTA_FUZZ needs clang 16 or later: -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(QUORVANTA_SANITIZE OR QUORVANTA_TESTS)
  message(FATAL_ERROR "QUORVANTA_FUZZ is a build of its own: configure with "
                      "-DQUORVANTA_SANITIZE=OFF -DQUORVANTA_TESTS=OFF")
endif()

# Optimised enough to fuzz quickly, with line numbers in every report.
set(CMAKE_BUILD_TYPE Fuzz)
set(CMAKE_CXX_FLAGS_FUZZ "-O1 -g")

# clang 16 implements what libstdc++ 12's <expected> checks __cpp_concepts
# for, but still reports the older value, which hides std::expected.
add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
