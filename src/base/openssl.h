#pragma once
// OpenSSL (libssl and the libcrypto it brings), opened by soname when first
// needed. Only the engine and the relay use it; `status` and `--version`
// never load it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace nolvane {

#define NOLVANE_OPENSSL_FUNCTIONS(X)                                                                          \
  X(BIO_clear_flags) X(BIO_get_data) X(BIO_get_new_index) X(BIO_meth_new) X(BIO_meth_set_create)              \
  X(BIO_meth_set_ctrl) X(BIO_meth_set_read) X(BIO_meth_set_write) X(BIO_new) X(BIO_set_data) X(BIO_set_flags) \
  X(BIO_set_init) X(ERR_clear_error) X(ERR_get_error) X(ERR_reason_error_string) X(EVP_CIPHER_fetch)          \
  X(EVP_CIPHER_free) X(EVP_CIPHER_get0_name) X(EVP_CIPHER_get0_provider) X(EVP_EncodeBlock)                   \
  X(OSSL_PROVIDER_get0_provider_ctx) X(OSSL_PROVIDER_query_operation) X(OSSL_PROVIDER_unquery_operation)      \
  X(RAND_bytes) X(SHA1) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string) X(SSL_CTX_ctrl)     \
  X(SSL_CTX_free) X(SSL_CTX_load_verify_locations) X(SSL_CTX_new) X(SSL_CTX_set_default_read_buffer_len)     \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_connect)             \
  X(SSL_ctrl) X(SSL_free) X(SSL_get0_param) X(SSL_get_error) X(SSL_get_verify_result) X(SSL_has_pending)      \
  X(SSL_new) X(SSL_read_ex) X(SSL_set1_host) X(SSL_set_bio) X(SSL_set_hostflags) X(SSL_shutdown)              \
  X(SSL_write_ex) X(TLS_client_method)

// The OpenSSL functions the engine and the relay call.
struct OpenSsl {
#define NOLVANE_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  NOLVANE_OPENSSL_FUNCTIONS(NOLVANE_OPENSSL_MEMBER)
#undef NOLVANE_OPENSSL_MEMBER
};

// Loads the library once (a failure is remembered). Commands that will run
// the engine or the relay call it first, so a missing library is an error
// naming the package, not a failure deep inside a connection.
const Result<OpenSsl>& loadOpenSsl();

}  // namespace nolvane
