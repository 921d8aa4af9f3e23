// Runs every native test case in order of registration; an exception that
// leaves a case fails it. Exits non-zero when any case failed.
#include <cstdio>
#include <exception>

#include "check.hpp"
#include "common/failure.hpp"

int main() {
  varnelo::mark_main_thread();
  int passed = 0;
  int failed = 0;
  for (const native_test::Case& c : native_test::cases()) {
    native_test::failures() = 0;
    try {
      c.body();
    } catch (const std::exception& e) {
      native_test::fail(c.name, 0, std::string("exception left the case: ") + e.what());
    } catch (...) {
      native_test::fail(c.name, 0, "unknown exception left the case");
    }
    if (native_test::failures() == 0) {
      ++passed;
    } else {
      ++failed;
      std::fprintf(stderr, "FAILED: %s (%d checks)\n", c.name, native_test::failures());
    }
  }
  std::printf("native tests: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
