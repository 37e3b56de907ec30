#include "platform/idna.h"

#include <idn2.h>

namespace brindleport {

std::optional<std::string> DomainToAscii(std::string_view domain) {
  const std::string input(domain);
  // A NUL would end the name early and hide what follows it.
  if (input.find('\0') != std::string::npos) return std::nullopt;
  char* converted = nullptr;
  // Non-transitional UTS 46 processing: "ß" stays itself, as registries of
  // IDNA 2008 domains register it.
  const int result = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                                    reinterpret_cast<uint8_t**>(&converted),
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::optional<std::string> ascii;
  if (result == IDN2_OK && converted != nullptr) ascii = std::string(converted);
  idn2_free(converted);
  return ascii;
}

}  // namespace brindleport
