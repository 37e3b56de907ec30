// The Linux layer's parts that are not the Os interface: a layer with a
// chosen character set, and the errno translation, exposed for their tests
// and for the Linux files beside os_linux.cc.
#ifndef BRINDLEPORT_PLATFORM_OS_LINUX_H_
#define BRINDLEPORT_PLATFORM_OS_LINUX_H_

#include <memory>
#include <string>

#include "base/exception.h"
#include "platform/os.h"

namespace brindleport {

// The Linux layer. Creating it sets the process up once: the locale from the
// environment, SIGPIPE ignored, and closed standard handles noted and their
// descriptor numbers taken by /dev/null, so that no file opened later can
// pose as standard output. `charset` overrides the locale's character set.
std::unique_ptr<Os> NewLinuxOs(std::string charset = {});

// errno to the I/O error code that EInOutError shows.
int InOutErrorCode(int error_number);
// The failure for errno: the table's message for a mapped number, otherwise
// "I/O エラー" with the number, even where it equals a table code.
EInOutError InOutErrorFromErrno(int error_number);

// "File cannot be created" for `path`, which like the system's text for
// `error_number` is decoded from the locale's character set by `os`.
EFCreateError CreateError(Os& os, const std::string& path, int error_number);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_OS_LINUX_H_
