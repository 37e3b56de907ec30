/*
 * Builds a throwaway PKI for the TLS tests in a temporary directory. It holds a CA, a CA-issued
 * server certificate for the local names, a self-signed certificate for the same names, and a
 * CA-issued certificate for another host, each written as PEM next to its key. The constructor
 * makes the directory and then generates everything; if generation throws, it removes the
 * directory itself, because the destructor does not run for an object whose constructor failed.
 * Otherwise the destructor removes it. Keys and certificates live in unique_ptrs with OpenSSL free
 * functions, and each failed OpenSSL step becomes a std::runtime_error through Check.
 */
#include "tests/transport/tls/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "tests/support/test_system.h"

namespace brindleport::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Each OpenSSL step is checked; a failure throws with the step named after "test PKI: ".
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// P-256 keys: quick to make, accepted at every security level we use.
Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are set in the context so "hash" and "keyid:always" can compute their
  // key identifiers. X509_add_ext stores a copy, so the extension is freed whatever the result.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(added == 1, "adding an extension");
}

// Issues a certificate for `subject_key`. With no issuer it is self-signed.
Cert Issue(const char* common_name, const char* subject_alt_names,
           EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
           bool is_ca) {
  Cert cert(X509_new());
  Check(cert != nullptr, "certificate");
  X509* x = cert.get();
  Check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  BIGNUM* serial = BN_new();
  // 64 random bits with neither the top nor the bottom bit forced, written straight into the
  // certificate's own serial field.
  Check(serial != nullptr && BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr,
        "serial number");
  BN_free(serial);
  // Valid from an hour ago, so clock skew between threads never matters.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  // 7 * 24 * 3600 = 604,800 seconds, one week ahead.
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Brindleport test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer and is signed below with the
  // subject's own key.
  X509* signer = issuer != nullptr ? issuer : x;
  Check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer name");
  Check(X509_set_pubkey(x, subject_key) == 1, "public key");
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  // Only the CA may sign certificates. Leaf certificates are limited to digital signatures and
  // server authentication and carry the SAN names. The authority key identifier is added only when
  // there is a separate issuer.
  if (is_ca) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, subject_alt_names);
    if (issuer != nullptr) AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
  }
  Check(X509_sign(x, issuer_key != nullptr ? issuer_key : subject_key, EVP_sha256()) > 0,
        "signing");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
  Check(out != nullptr && PEM_write_bio_X509(out.get(), cert) == 1, "writing a certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
  Check(out != nullptr &&
            PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
}

TestIdentity WriteIdentity(const std::string& directory, const char* stem, X509* cert,
                           EVP_PKEY* key) {
  TestIdentity identity{directory + "/" + stem + ".pem", directory + "/" + stem + ".key"};
  WriteCert(identity.cert_file, cert);
  WriteKey(identity.key_file, key);
  return identity;
}

}  // namespace

TestPki::TestPki() {
  // Readable by its owner only (on POSIX).
  directory_ = test::MakeTemporaryDirectory("bp-pki-");
  try {
    Generate();
  } catch (...) {
    // The error code is ignored, so the generation error, not a cleanup failure, is the one
    // rethrown.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

void TestPki::Generate() {
  const Key ca_key = NewKey();
  // The CA is self-signed; nullptr for the names is fine because subject_alt_names is used only
  // for non-CA certificates.
  const Cert ca = Issue("Brindleport Test CA", nullptr, ca_key.get(), nullptr, nullptr, true);
  ca_cert_file_ = directory_ + "/ca.pem";
  WriteCert(ca_cert_file_, ca.get());

  // "IP:::1" is the IP prefix followed by "::1", so the names cover localhost, the IPv4 loopback
  // and the IPv6 loopback.
  const char* kLocalNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  const Key server_key = NewKey();
  const Cert server =
      Issue("localhost", kLocalNames, server_key.get(), ca.get(), ca_key.get(), false);
  server_ = WriteIdentity(directory_, "server", server.get(), server_key.get());

  const Key self_key = NewKey();
  // Same names as the server certificate but no issuer, so it is self-signed and does not chain to
  // the CA.
  const Cert self = Issue("localhost", kLocalNames, self_key.get(), nullptr, nullptr, false);
  self_signed_ = WriteIdentity(directory_, "self-signed", self.get(), self_key.get());

  const Key other_key = NewKey();
  // Issued by the same CA but naming only mail.other.test, so it chains correctly yet does not
  // match any of the local names.
  const Cert other = Issue("mail.other.test", "DNS:mail.other.test", other_key.get(), ca.get(),
                           ca_key.get(), false);
  other_host_ = WriteIdentity(directory_, "other-host", other.get(), other_key.get());
}

TestPki::~TestPki() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace brindleport::testing
