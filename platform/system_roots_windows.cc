// The Windows "ROOT" system store: the certificates the system trusts for
// server authentication.
#include <windows.h>
#include <wincrypt.h>

#include "platform/system_roots.h"

namespace brindleport {

bool HasSystemRootStore() { return true; }

std::vector<std::string> SystemRootCertificates(std::string_view subject) {
  std::vector<std::string> found;
  if (subject.empty()) return found;
  // Opened for each lookup (a chain needs one or two), so a root the user
  // adds or removes counts from the next connection on. When it cannot be
  // opened nothing is trusted from it.
  const HCERTSTORE store = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
      L"ROOT");
  if (store == nullptr) return found;
  CERT_NAME_BLOB name{static_cast<DWORD>(subject.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(subject.data()))};
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                   CERT_FIND_SUBJECT_NAME, &name,
                                                   certificate)) != nullptr) {
    found.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                       certificate->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return found;
}

}  // namespace brindleport
