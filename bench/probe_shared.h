// What the server library probes share: the agent's TLS settings over a
// fresh P-256 certificate, and the health document they answer with.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

namespace shared {

// The shape and size of the agent's /v1/health document.
inline constexpr std::string_view kHealthBody =
    R"({"name":"Brackenwatch Agent","version":"0.0.0-dev","protocol":2,"status":"ok",)"
    R"("startedAt":"2026-12-16T22:00:00Z","uptimeSeconds":3600,)"
    R"("host":{"hostname":"probe-host","platform":"linux","arch":"amd64"},)"
    R"("capabilities":["diagnostics","activity","history","connections","connection-tags",)"
    R"("processes","baseline","update"],"mode":"on-demand"})";

inline constexpr std::string_view kNotFoundBody = R"({"error":"not_found"})";

// A P-256 key and a one-day self-signed certificate for 127.0.0.1.
inline bool addCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    ok = X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0 &&
         SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// The agent's TLS settings: TLS 1.2 or later, forward-secret AEAD suites.
inline SSL_CTX* newTlsContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    return nullptr;
  }
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_cipher_list(ctx,
                                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                          "ECDHE-ECDSA-CHACHA20-POLY1305") == 1 &&
                  addCertificate(ctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No read-ahead: bufferevent_openssl on a socket does not look at what
  // OpenSSL holds back, and a kept-alive connection stalls with a request
  // sitting in OpenSSL's buffer (seen under wrk).
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace shared
