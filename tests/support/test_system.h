// Environment variables and temporary directories for the tests, in one form
// for POSIX and Windows.
#ifndef BRINDLEPORT_TESTS_SUPPORT_TEST_SYSTEM_H_
#define BRINDLEPORT_TESTS_SUPPORT_TEST_SYSTEM_H_

#include <string>

namespace brindleport::test {

void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

// A new directory under the system's temporary directory, readable by its
// owner only where the system has such modes. Throws std::runtime_error.
std::string MakeTemporaryDirectory(const std::string& prefix);

// Whether the tests run under Wine rather than on Windows or Linux: a few
// Wine behaviours differ from Windows' and those tests are skipped there.
bool RunningOnWine();

}  // namespace brindleport::test

#endif  // BRINDLEPORT_TESTS_SUPPORT_TEST_SYSTEM_H_
