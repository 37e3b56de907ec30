// Assertion helper: `action` throws exactly `E` with the printed class name
// and message the user would see.
#ifndef BRINDLEPORT_TESTS_SUPPORT_RAISES_H_
#define BRINDLEPORT_TESTS_SUPPORT_RAISES_H_

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "base/exception.h"

namespace brindleport {

// On success, `*caught` (when given) receives a copy for further checks.
template <typename E, typename Action>
::testing::AssertionResult Raises(Action&& action, std::string_view class_name,
                                  std::string_view message,
                                  std::optional<E>* caught = nullptr) {
  try {
    action();
  } catch (const E& e) {
    if (typeid(e) != typeid(E)) {
      return ::testing::AssertionFailure()
             << "a subclass of the expected type: " << e.ClassName();
    }
    if (class_name != e.ClassName() || message != e.Message()) {
      return ::testing::AssertionFailure()
             << "got " << e.ClassName() << ": \"" << e.Message() << "\"";
    }
    if (caught != nullptr) caught->emplace(e);
    return ::testing::AssertionSuccess();
  } catch (const Exception& e) {
    return ::testing::AssertionFailure()
           << "got another failure " << e.ClassName() << ": \"" << e.Message()
           << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "got std::exception " << e.what();
  }
  return ::testing::AssertionFailure() << "nothing was thrown";
}

}  // namespace brindleport

#endif  // BRINDLEPORT_TESTS_SUPPORT_RAISES_H_
