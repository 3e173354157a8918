// OpenSSL pieces of the certificate manager: EC P-256 keys, PEM, CSRs,
// certificate chains and the tls-alpn-01 challenge certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace certmgr {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using CertStack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

using Clock = std::chrono::system_clock;

// A certificate ready to be served: leaf, intermediates and the leaf's key.
// Shared read-only between connections; handshakes take their own
// references, so replacing it never disturbs a connection.
struct CertKey {
  Cert leaf;
  CertStack chain;  // intermediates, leaf excluded; may be empty
  Pkey key;
  Clock::time_point not_before, not_after;
};

// The text of OpenSSL's error queue (emptied), or `fallback`.
std::string SslErrors(std::string_view fallback = "unknown error");

// A new EC key on P-256.
Pkey NewKey();
// PKCS#8 PEM of a private key, and back.
std::string KeyPem(const EVP_PKEY* key);
Pkey KeyFromPem(std::string_view pem);

// Leaf, intermediates and key from PEM texts; raises unless the chain holds
// at least one certificate and the key belongs to the leaf.
CertKey LoadCertKey(std::string_view chain_pem, std::string_view key_pem);
// The chain as PEM, leaf first.
std::string ChainPem(const CertKey& ck);

// True when the leaf names `host` (a DNS name) among its subject names.
bool Covers(const X509* cert, const std::string& host);
// The serial number in upper-case hexadecimal.
std::string SerialHex(const X509* cert);
// The first DNS subject alternative names of a certificate.
std::vector<std::string> DnsNames(const X509* cert);

// A DER certificate signing request for `domain`, signed with `key`.
std::string CsrDer(EVP_PKEY* key, const std::string& domain);

// The tls-alpn-01 answer: a self-signed certificate for `domain` that
// carries the critical acmeIdentifier extension holding the SHA-256 of the
// key authorization, with a key of its own.
CertKey ChallengeCert(const std::string& domain, std::string_view key_authorization);

// The OID of the acmeIdentifier extension.
inline constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

}  // namespace certmgr
