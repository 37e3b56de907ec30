// The operating system's own store of trusted root certificates, for
// systems where the TLS library cannot read it by itself (Windows).
#ifndef BRINDLEPORT_PLATFORM_SYSTEM_ROOTS_H_
#define BRINDLEPORT_PLATFORM_SYSTEM_ROOTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace brindleport {

// Whether the system has such a store (false where the TLS library's default
// paths are the system's trust, as on Linux).
bool HasSystemRootStore();

// The DER encodings of the trusted root certificates whose subject is the
// DER-encoded name `subject`; empty when there are none. Looked up by name
// so that only what a chain needs is read. Never throws.
std::vector<std::string> SystemRootCertificates(std::string_view subject);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_SYSTEM_ROOTS_H_
