// A throw-away public-key infrastructure for TLS tests, generated when the
// object is made: a certificate authority and three server identities, each
// written as PEM files into a fresh temporary directory that the destructor
// removes again. No private key ever leaves that directory.
#ifndef BRINDLEPORT_TESTS_TRANSPORT_TLS_TEST_PKI_H_
#define BRINDLEPORT_TESTS_TRANSPORT_TLS_TEST_PKI_H_

#include <string>

namespace brindleport::testing {

// A certificate and its private key, as two PEM files.
struct TestIdentity {
  std::string cert_file;
  std::string key_file;
};

class TestPki {
 public:
  // Throws std::runtime_error when the files cannot be made.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& Directory() const { return directory_; }
  // The authority's certificate: the one trust anchor a client needs.
  const std::string& CaCertFile() const { return ca_cert_file_; }
  // Names "localhost" (DNS), 127.0.0.1 and ::1 (IP addresses); issued by
  // the CA.
  const TestIdentity& Server() const { return server_; }
  // The same names, but signed by its own key.
  const TestIdentity& SelfSigned() const { return self_signed_; }
  // Names only "mail.other.test"; issued by the CA.
  const TestIdentity& OtherHost() const { return other_host_; }

 private:
  void Generate();

  std::string directory_;
  std::string ca_cert_file_;
  TestIdentity server_;
  TestIdentity self_signed_;
  TestIdentity other_host_;
};

}  // namespace brindleport::testing

#endif  // BRINDLEPORT_TESTS_TRANSPORT_TLS_TEST_PKI_H_
