// JSON Web Signatures as ACME uses them: ES256 over an EC P-256 account
// key, flattened JSON serialisation, the key as a JWK and its thumbprint.
#pragma once

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace certmgr {

// Base64 with the URL-safe alphabet and no padding, and back (raises on
// characters outside the alphabet).
std::string Base64Url(std::string_view bytes);
std::string FromBase64Url(std::string_view text);

// The public part of an EC P-256 key: {"crv","kty","x","y"}.
nlohmann::json Jwk(const EVP_PKEY* key);
// The key's JWK thumbprint: Base64url of the SHA-256 of its canonical JWK.
std::string Thumbprint(const EVP_PKEY* key);

// A flattened JWS {"protected","payload","signature"} signed with `key`.
// The protected header names the key by `kid` (the account URL) or, when
// `kid` is empty, embeds it as "jwk". An empty payload is a POST-as-GET.
std::string SignJws(EVP_PKEY* key, const std::string& kid, const std::string& nonce, const std::string& url,
                    std::string_view payload);

}  // namespace certmgr
