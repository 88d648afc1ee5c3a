// The intermediate TLS profile applied to the listener's context.
#include "mcp/http/tls_profile.h"

#include <openssl/err.h>

namespace brisel::mcp::http {
namespace {

std::string openssl_reason(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string("cannot set ") + what + ": " + text;
}

}  // namespace

std::optional<std::string> apply_tls_profile(SSL_CTX* context) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return openssl_reason("the TLS version");
  if (SSL_CTX_set_cipher_list(context, TLS12_CIPHERS) != 1) return openssl_reason("the TLS 1.2 ciphers");
  if (SSL_CTX_set_ciphersuites(context, TLS13_CIPHERSUITES) != 1) return openssl_reason("the TLS 1.3 ciphers");
  if (SSL_CTX_set1_groups_list(context, TLS_GROUPS) != 1) return openssl_reason("the key exchange groups");
  // The finite-field groups of the DHE suites: OpenSSL's own, sized to the certificate's key.
  if (SSL_CTX_set_dh_auto(context, 1) != 1) return openssl_reason("the DHE parameters");
  // The client's order decides, as every suite offered is strong (and a client without AES
  // hardware puts ChaCha20 first).
  SSL_CTX_clear_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return std::nullopt;
}

}  // namespace brisel::mcp::http
