// IDNA for mail domains: a domain in Unicode becomes its A-labels (IDNA 2008
// with the UTS 46 mapping).
#ifndef BRINDLEPORT_PLATFORM_IDNA_H_
#define BRINDLEPORT_PLATFORM_IDNA_H_

#include <optional>
#include <string>
#include <string_view>

namespace brindleport {

// The ASCII form of `domain` (UTF-8), or nullopt when it cannot be converted
// (a disallowed character, a label over 63 bytes, a domain over 253 bytes).
// Only call it for a domain with a character above U+007F: ASCII domains are
// sent as they are written.
std::optional<std::string> DomainToAscii(std::string_view domain);

}  // namespace brindleport

#endif  // BRINDLEPORT_PLATFORM_IDNA_H_
