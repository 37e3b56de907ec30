// TIdSSLOptions: the TLS settings of a TLS transport. The defaults are the
// settings in force: TLS 1.2 or later (the highest version both sides
// speak), the library's default cipher list and security level, and trust
// from the system's trust store alone (the library's default verify paths).
#ifndef BRINDLEPORT_TRANSPORT_TLS_SSL_OPTIONS_H_
#define BRINDLEPORT_TRANSPORT_TLS_SSL_OPTIONS_H_

#include <set>
#include <string>

namespace brindleport {

enum TIdSSLVersion { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };
using TIdSSLVersions = std::set<TIdSSLVersion>;

class TIdSSLOptions {
 public:
  // Versions allowed. Versions before TLS 1.2 are never offered, whatever
  // the set holds; a set with nothing from TLS 1.2 on cannot connect.
  const TIdSSLVersions& SSLVersions() const { return ssl_versions_; }
  void SetSSLVersions(TIdSSLVersions versions) { ssl_versions_ = std::move(versions); }
  // Cipher list in the library's syntax; empty keeps the library's default.
  const std::string& CipherList() const { return cipher_list_; }
  void SetCipherList(std::string list) { cipher_list_ = std::move(list); }
  // Extra trust anchors (a PEM file, hashed directories) besides the
  // system's trust store; empty adds nothing.
  const std::string& RootCertFile() const { return root_cert_file_; }
  void SetRootCertFile(std::string file) { root_cert_file_ = std::move(file); }
  const std::string& VerifyDirs() const { return verify_dirs_; }
  void SetVerifyDirs(std::string dirs) { verify_dirs_ = std::move(dirs); }

 private:
  TIdSSLVersions ssl_versions_{sslvTLSv1_2, sslvTLSv1_3};
  std::string cipher_list_;
  std::string root_cert_file_;
  std::string verify_dirs_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TRANSPORT_TLS_SSL_OPTIONS_H_
