// Whether a name lookup made by this test stays on the machine. tests/support/loopback-only.sh,
// which CMake puts before every test that looks up names, says so in KESTROW_HERMETIC_LOOKUPS;
// where it could not keep lookups local it names the reason in KESTROW_HERMETIC_REASON.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kestrow::test {

// "" when lookups are hermetic, else why a lookup would reach the machine's own resolver.
inline std::string WhyLookupsAreNotHermetic() {
  const char* hermetic = std::getenv("KESTROW_HERMETIC_LOOKUPS");
  if (hermetic != nullptr && std::string(hermetic) == "1") return "";
  const char* reason = std::getenv("KESTROW_HERMETIC_REASON");
  return std::string("name lookups would reach this machine's resolver: ") +
         (reason != nullptr ? reason : "the test was not run through tests/support/loopback-only.sh");
}

}  // namespace kestrow::test

// Skips the calling test, giving the reason, unless its name lookups stay on the machine.
#define KESTROW_SKIP_UNLESS_LOOKUPS_ARE_HERMETIC()                                  \
  do {                                                                              \
    const std::string kestrowWhyNot = ::kestrow::test::WhyLookupsAreNotHermetic(); \
    if (!kestrowWhyNot.empty()) GTEST_SKIP() << kestrowWhyNot;                      \
  } while (false)
