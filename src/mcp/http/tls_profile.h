// What HTTPS offers: the protocol versions, ciphers and key-exchange groups of a well-known
// intermediate profile, which every client of the last several years speaks.
#pragma once

#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace brisel::mcp::http {

/// TLS 1.2, with ephemeral key exchange (forward secrecy) and authenticated encryption only.
inline constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
/// TLS 1.3's own suites, all of them.
inline constexpr const char* TLS13_CIPHERSUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* TLS_GROUPS = "X25519:prime256v1:secp384r1";

/// Restricts `context` to the profile: nothing older than TLS 1.2, nothing else offered. The
/// reason when OpenSSL refuses a part of it.
std::optional<std::string> apply_tls_profile(SSL_CTX* context);

}  // namespace brisel::mcp::http
