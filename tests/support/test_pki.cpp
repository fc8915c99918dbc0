/*
 * Builds throwaway X.509 material with OpenSSL. makeCert fills in and signs one certificate, and
 * the pem helpers encode a certificate or a key as PEM through a memory BIO. TestCA holds a
 * self-signed CA key and certificate, which issue uses to sign each fresh P-256 server key. Serial
 * numbers come from one process-wide counter.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace bw::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The issuer and subject set in this context are where "hash" and "keyid:always" read their key
  // ids from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuerKey` (self-signed when `issuer`
// is null). A CA when `altNames` is empty.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                 const std::string& altNames) {
  CertPtr cert(X509_new());
  require(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 makes an X.509 v3 certificate, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from 3600 s before now until 604800 s (7 × 24 × 3600, one week) after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // The subject name must already be set here, since a self-signed certificate copies it as its
  // issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key id is added before the authority key id, so that for a self-signed certificate
  // keyid:always can take the id from the certificate itself.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (altNames.empty()) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign certificate");
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // data points into the BIO, so it is copied into the string before BIO_free.
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

// Atomic, so that CAs and leaves made on several threads still get distinct serials.
std::atomic<long> gSerial{100};

}  // namespace

struct TestCA::Keys {
  // Generated in the member initializer; a null result is caught by the require in TestCA's
  // constructor.
  KeyPtr key{EVP_EC_gen("P-256")};
  CertPtr cert;
};

TestCA::TestCA() : keys_(std::make_unique<Keys>()) {
  require(keys_->key != nullptr, "key generation");
  keys_->cert = makeCert(keys_->key.get(), "brackenwatch test CA", nullptr, keys_->key.get(), gSerial++, "");
}

TestCA::~TestCA() = default;

std::string TestCA::certPem() const { return pem(keys_->cert.get()); }

void TestCA::writeCert(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certPem();
  require(out.good(), "write CA file");
}

TestCA::Leaf TestCA::issue(const std::string& altNames) const {
  // Each leaf gets its own key and is signed with the CA's key, with the CA's certificate as
  // issuer.
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  const CertPtr cert = makeCert(key.get(), "brackenwatch test server", keys_->cert.get(), keys_->key.get(),
                                gSerial++, altNames);
  return Leaf{pem(cert.get()), pem(key.get())};
}

}  // namespace bw::testing
