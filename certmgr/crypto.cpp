/*
 * OpenSSL helpers for the certificate manager: P-256 keys and their PEM form, loading a leaf with
 * its intermediates and key, host and subject-name checks, serials, CSRs and the tls-alpn-01
 * challenge certificate. Owned OpenSSL objects sit in unique_ptrs with the deleters below, so a
 * raise partway through frees whatever was built. Failed calls go through Check, which raises with
 * the text of the OpenSSL error queue and empties it. Where a failure is expected (the end of PEM
 * input, a host mismatch), the queue is cleared so stale entries do not show up in a later,
 * unrelated error message.
 */
#include "certmgr/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "ozk/ozk.h"

namespace certmgr {
namespace {

// Deleters for the owning aliases below and for the local unique_ptrs further down; each one calls
// the OpenSSL free function for its type.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct OctetsFree {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Names = std::unique_ptr<GENERAL_NAMES, NamesFree>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, OctetsFree>;

// Raises with the OpenSSL error queue unless `ok`.
void Check(bool ok, std::string_view what) {
  // SslErrors empties the queue while building the text, so these entries do not also show up in
  // the next failure's message.
  if (!ok) ozk::Raise(ozk::Sprintf("%s: %s", what, SslErrors()));
}

Bio ReadBio(std::string_view text) {
  // A memory BIO that reads `text` in place, so the caller's string must outlive it.
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Check(b != nullptr, "memory bio");
  return b;
}

Bio WriteBio() {
  Bio b(BIO_new(BIO_s_mem()));
  Check(b != nullptr, "memory bio");
  return b;
}

std::string Contents(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The pointer refers to the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  return std::string(data, static_cast<std::size_t>(n));
}

Clock::time_point TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  Check(t != nullptr && ASN1_TIME_to_tm(t, &tm) == 1, "certificate time");
  // ASN1_TIME_to_tm yields UTC fields, and timegm reads them as UTC; mktime would apply the local
  // zone.
  return Clock::from_time_t(timegm(&tm));
}

// A subjectAltName extension with one DNS name.
Ext DnsNameExt(const std::string& domain) {
  // Ownership passes step by step: after set0_value the IA5 string belongs to `name`, and after
  // the push `name` belongs to `names`. Until each handover, the failure paths free the raw pieces
  // themselves before Check raises.
  Names names(GENERAL_NAMES_new());
  Check(names != nullptr, "subject names");
  GENERAL_NAME* name = GENERAL_NAME_new();
  Check(name != nullptr, "subject name");
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (ia5 == nullptr || ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    ASN1_IA5STRING_free(ia5);
    GENERAL_NAME_free(name);
    Check(false, "subject name");
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    Check(false, "subject names");
  }
  // Encodes the names into a new non-critical extension that does not depend on `names`, which is
  // freed on return.
  Ext ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  Check(ext != nullptr, "subjectAltName extension");
  return ext;
}

void SetCommonName(X509_NAME* name, const std::string& cn) {
  // Position -1 appends the entry and set 0 starts a new RDN, so the CN is added after any
  // existing subject entries.
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0) == 1,
        "subject name");
}

}  // namespace

std::string SslErrors(std::string_view fallback) {
  std::string text;
  // Pops entries oldest first and joins them with "; ".
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  // An empty queue, for example after a failed check that OpenSSL did not report, gives
  // `fallback`.
  return text.empty() ? std::string(fallback) : text;
}

Pkey NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "generate EC key");
  return key;
}

std::string KeyPem(const EVP_PKEY* key) {
  const Bio b = WriteBio();
  // No cipher and no password, so the PEM is unencrypted.
  Check(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write private key");
  return Contents(b.get());
}

Pkey KeyFromPem(std::string_view pem) {
  const Bio b = ReadBio(pem);
  // Input that is not a PEM private key, such as "garbage", returns null and raises "read private
  // key: …".
  Pkey key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read private key");
  return key;
}

CertKey LoadCertKey(std::string_view chain_pem, std::string_view key_pem) {
  CertKey ck;
  const Bio b = ReadBio(chain_pem);
  ck.chain.reset(sk_X509_new_null());
  Check(ck.chain != nullptr, "certificate chain");
  // Reads certificates until a read fails: the first becomes the leaf and each later one is
  // appended in order. Once a push succeeds the stack owns `c`, hence the release; if the push
  // fails, `c` still owns the certificate and frees it when Check raises.
  while (Cert c{PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)}) {
    if (!ck.leaf) {
      ck.leaf = std::move(c);
      continue;
    }
    Check(sk_X509_push(ck.chain.get(), c.get()) > 0, "certificate chain");
    (void)c.release();
  }
  // At the end of the data the last read fails with a "no start line" error.
  ERR_clear_error();  // the read that ended the loop
  // Empty or certificate-free input ends the loop with no leaf and raises here.
  ozk::Assert(ck.leaf != nullptr, "no certificate in PEM data");
  ck.key = KeyFromPem(key_pem);
  ozk::Assert(X509_check_private_key(ck.leaf.get(), ck.key.get()) == 1, "certificate and key do not match");
  // Clears anything the key check queued, so it cannot surface in a later error.
  ERR_clear_error();
  ck.not_before = TimeOf(X509_get0_notBefore(ck.leaf.get()));
  ck.not_after = TimeOf(X509_get0_notAfter(ck.leaf.get()));
  return ck;
}

std::string ChainPem(const CertKey& ck) {
  const Bio b = WriteBio();
  Check(PEM_write_bio_X509(b.get(), ck.leaf.get()) == 1, "write certificate");
  // A null chain counts as no intermediates. The output order is leaf, then the stack in order,
  // which is how LoadCertKey reads it back, so the two round-trip exactly.
  for (int i = 0; ck.chain && i < sk_X509_num(ck.chain.get()); ++i) {
    Check(PEM_write_bio_X509(b.get(), sk_X509_value(ck.chain.get(), i)) == 1, "write certificate");
  }
  return Contents(b.get());
}

bool Covers(const X509* cert, const std::string& host) {
  const int rc =
      X509_check_host(const_cast<X509*>(cert), host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  // A mismatch or error can queue entries, and they are dropped here because callers turn a false
  // result into their own message.
  ERR_clear_error();
  return rc == 1;
}

std::string SerialHex(const X509* cert) {
  // Serial to BIGNUM, then to hex; BN_bn2hex allocates the string, so it is copied and then
  // released with OPENSSL_free.
  const std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  Check(bn != nullptr, "serial number");
  char* hex = BN_bn2hex(bn.get());
  Check(hex != nullptr, "serial number");
  std::string s(hex);
  OPENSSL_free(hex);
  return s;
}

std::vector<std::string> DnsNames(const X509* cert) {
  std::vector<std::string> out;
  // A decoded copy of the subjectAltName extension, or null when there is none, which gives an
  // empty vector.
  const Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    // Only DNS entries are kept; IP, email and other name types are skipped.
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    // Built with the explicit length, so the string ends at the ASN.1 length and not at any
    // embedded NUL.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

std::string CsrDer(EVP_PKEY* key, const std::string& domain) {
  const std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  Check(req != nullptr, "certificate request");
  Check(X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) == 1, "certificate request");
  SetCommonName(X509_REQ_get_subject_name(req.get()), domain);
  Check(X509_REQ_set_pubkey(req.get(), key) == 1, "certificate request key");
  // The stack owns the extensions pushed into it and frees them along with itself.
  const std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> exts(
      sk_X509_EXTENSION_new_null(),
      [](STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
  Check(exts != nullptr, "certificate request");
  Ext san = DnsNameExt(domain);
  Check(sk_X509_EXTENSION_push(exts.get(), san.get()) > 0, "certificate request");
  (void)san.release();
  // Copies the extensions into the request's attribute, so the stack can be freed on return.
  Check(X509_REQ_add_extensions(req.get(), exts.get()) == 1, "certificate request extensions");
  // Signed after every field and extension is set, since the signature covers them all.
  Check(X509_REQ_sign(req.get(), key, EVP_sha256()) > 0, "sign certificate request");
  unsigned char* der = nullptr;
  // With `der` null, i2d allocates the buffer itself; it is copied out and released with
  // OPENSSL_free.
  const int n = i2d_X509_REQ(req.get(), &der);
  Check(n > 0, "encode certificate request");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

CertKey ChallengeCert(const std::string& domain, std::string_view key_authorization) {
  CertKey ck;
  // Each challenge certificate gets a fresh key, separate from the account key and the certificate
  // key.
  ck.key = NewKey();
  ck.leaf.reset(X509_new());
  Check(ck.leaf != nullptr, "challenge certificate");
  X509* c = ck.leaf.get();
  Check(X509_set_version(c, X509_VERSION_3) == 1, "challenge certificate");

  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "random serial");
  // With the top bit clear, the DER INTEGER needs no leading zero byte, so the serial fits in at
  // most 16 octets.
  serial[0] &= 0x7f;  // positive
  const std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  Check(bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c)) != nullptr, "random serial");

  // The CA checks the names and the extension, not the validity; a margin
  // keeps clocks that are a little off from rejecting it.
  Check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "challenge certificate");
  // 7 × 86400 s, one week ahead.
  Check(X509_gmtime_adj(X509_getm_notAfter(c), 7 * 86400) != nullptr, "challenge certificate");
  SetCommonName(X509_get_subject_name(c), domain);
  // Issuer equals subject, so the certificate is self-signed.
  Check(X509_set_issuer_name(c, X509_get_subject_name(c)) == 1, "challenge certificate");
  Check(X509_set_pubkey(c, ck.key.get()) == 1, "challenge certificate");
  // X509_add_ext stores its own copy, so the temporary from DnsNameExt can be freed at the end of
  // this statement.
  Check(X509_add_ext(c, DnsNameExt(domain).get(), -1) == 1, "challenge certificate names");

  // extnValue holds the DER encoding of an OCTET STRING with the digest.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(), digest);
  const Octets inner(ASN1_OCTET_STRING_new());
  Check(inner != nullptr && ASN1_OCTET_STRING_set(inner.get(), digest, sizeof digest) == 1, "acmeIdentifier");
  unsigned char* der = nullptr;
  // The inner encoding is 34 bytes: tag 0x04, length 0x20, then the 32-byte digest. `outer`
  // carries those bytes as the extension value.
  const int n = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  Check(n > 0, "acmeIdentifier");
  const Octets outer(ASN1_OCTET_STRING_new());
  const bool set = outer != nullptr && ASN1_OCTET_STRING_set(outer.get(), der, n) == 1;
  OPENSSL_free(der);
  Check(set, "acmeIdentifier");
  // With no_name set to 1, only the dotted numeric form is accepted.
  const std::unique_ptr<ASN1_OBJECT, ObjFree> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  Check(oid != nullptr, "acmeIdentifier");
  // The 1 marks the extension critical.
  const Ext ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, outer.get()));
  Check(ext != nullptr && X509_add_ext(c, ext.get(), -1) == 1, "acmeIdentifier");

  // Signed last, because any later change to the certificate would invalidate the signature.
  Check(X509_sign(c, ck.key.get(), EVP_sha256()) > 0, "sign challenge certificate");
  // An empty stack instead of null: a self-signed certificate has no intermediates.
  ck.chain.reset(sk_X509_new_null());
  Check(ck.chain != nullptr, "challenge certificate");
  // The times are read back from the certificate, so the CertKey states exactly what was encoded,
  // to the second.
  ck.not_before = TimeOf(X509_get0_notBefore(c));
  ck.not_after = TimeOf(X509_get0_notAfter(c));
  return ck;
}

}  // namespace certmgr
