// Linux keeps its trust where the TLS library's default paths point.
#include "platform/system_roots.h"

namespace brindleport {

bool HasSystemRootStore() { return false; }

std::vector<std::string> SystemRootCertificates(std::string_view) { return {}; }

}  // namespace brindleport
