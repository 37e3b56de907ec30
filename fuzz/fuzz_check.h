// A check that holds in every build of a fuzz target: a failure prints the
// condition and aborts, which the fuzzer records as a finding.
#ifndef BRINDLEPORT_FUZZ_FUZZ_CHECK_H_
#define BRINDLEPORT_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                         \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (false)

#endif  // BRINDLEPORT_FUZZ_FUZZ_CHECK_H_
