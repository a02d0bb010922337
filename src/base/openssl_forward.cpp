// OpenSSL's functions, defined here for a program that does not link the
// library: each forwards to the function loaded on first use, so the engine
// and the relay call OpenSSL as usual while commands that never use it do
// not map it at start. Only in programs that opt in (NOLVANE_LAZY_OPENSSL);
// the definitions are hidden, so no library loaded later binds to them.
#include <cstdio>
#include <cstdlib>

#include "base/openssl.h"

namespace {

// Returns the table that loadOpenSsl filled. The pointer stays valid because loadOpenSsl hands out
// a reference to its own static result.
const nolvane::OpenSsl& ssl() {
  // A function-local static is initialised once even under concurrent first calls, so only one
  // thread loads the library and the others wait for it.
  static const nolvane::OpenSsl* lib = [] {
    const auto& loaded = nolvane::loadOpenSsl();
    if (!loaded) {
      // Only when the program did not check first (loadOpenSsl) and the
      // library is gone: there is no way to go on.
      std::fprintf(stderr, "nolvane: %s\n", loaded.error().message().c_str());
      // The forwarders keep OpenSSL's own signatures and have no channel for a load error, so
      // their callers could not be told about a missing function.
      std::abort();
    }
    return &*loaded;
  }();
  // After the first call, each forwarder only reads this static and makes one indirect call
  // through the table.
  return *lib;
}

}  // namespace

// Applied to every forwarder below; the first call to any of them triggers the load through ssl().
#define HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// C linkage gives each forwarder the exact symbol name the included OpenSSL headers declare, so
// code calling OpenSSL links to these. Because the headers are included, a signature that differs
// from their declaration fails to compile.
HIDDEN void BIO_clear_flags(BIO* b, int flags) { ssl().BIO_clear_flags(b, flags); }
HIDDEN void* BIO_get_data(BIO* a) { return ssl().BIO_get_data(a); }
HIDDEN int BIO_get_new_index(void) { return ssl().BIO_get_new_index(); }
HIDDEN BIO_METHOD* BIO_meth_new(int type, const char* name) { return ssl().BIO_meth_new(type, name); }
HIDDEN int BIO_meth_set_create(BIO_METHOD* m, int (*create)(BIO*)) { return ssl().BIO_meth_set_create(m, create); }
// The callbacks set here are stored by the loaded library and later called by it directly, not
// through these forwarders.
HIDDEN int BIO_meth_set_ctrl(BIO_METHOD* m, long (*ctrl)(BIO*, int, long, void*)) {
  return ssl().BIO_meth_set_ctrl(m, ctrl);
}
HIDDEN int BIO_meth_set_read(BIO_METHOD* m, int (*read)(BIO*, char*, int)) { return ssl().BIO_meth_set_read(m, read); }
HIDDEN int BIO_meth_set_write(BIO_METHOD* m, int (*write)(BIO*, const char*, int)) {
  return ssl().BIO_meth_set_write(m, write);
}
HIDDEN BIO* BIO_new(const BIO_METHOD* type) { return ssl().BIO_new(type); }
HIDDEN void BIO_set_data(BIO* a, void* ptr) { ssl().BIO_set_data(a, ptr); }
HIDDEN void BIO_set_flags(BIO* b, int flags) { ssl().BIO_set_flags(b, flags); }
HIDDEN void BIO_set_init(BIO* a, int init) { ssl().BIO_set_init(a, init); }
HIDDEN void ERR_clear_error(void) { ssl().ERR_clear_error(); }
HIDDEN unsigned long ERR_get_error(void) { return ssl().ERR_get_error(); }
HIDDEN const char* ERR_reason_error_string(unsigned long e) { return ssl().ERR_reason_error_string(e); }
HIDDEN EVP_CIPHER* EVP_CIPHER_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
  return ssl().EVP_CIPHER_fetch(ctx, algorithm, properties);
}
HIDDEN void EVP_CIPHER_free(EVP_CIPHER* cipher) { ssl().EVP_CIPHER_free(cipher); }
HIDDEN const char* EVP_CIPHER_get0_name(const EVP_CIPHER* cipher) { return ssl().EVP_CIPHER_get0_name(cipher); }
HIDDEN const OSSL_PROVIDER* EVP_CIPHER_get0_provider(const EVP_CIPHER* cipher) {
  return ssl().EVP_CIPHER_get0_provider(cipher);
}
// Arguments and return values pass through unchanged, so OpenSSL's own conventions hold as
// documented: here, the count of encoded bytes written to t.
HIDDEN int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) { return ssl().EVP_EncodeBlock(t, f, n); }
HIDDEN void* OSSL_PROVIDER_get0_provider_ctx(const OSSL_PROVIDER* prov) {
  return ssl().OSSL_PROVIDER_get0_provider_ctx(prov);
}
HIDDEN const OSSL_ALGORITHM* OSSL_PROVIDER_query_operation(const OSSL_PROVIDER* prov, int operation_id,
                                                           int* no_cache) {
  return ssl().OSSL_PROVIDER_query_operation(prov, operation_id, no_cache);
}
HIDDEN void OSSL_PROVIDER_unquery_operation(const OSSL_PROVIDER* prov, int operation_id, const OSSL_ALGORITHM* algs) {
  ssl().OSSL_PROVIDER_unquery_operation(prov, operation_id, algs);
}
// Returns the library's result unchanged, so callers check for 1 exactly as they would with a
// linked libcrypto.
HIDDEN int RAND_bytes(unsigned char* buf, int num) { return ssl().RAND_bytes(buf, num); }
HIDDEN unsigned char* SHA1(const unsigned char* d, size_t n, unsigned char* md) { return ssl().SHA1(d, n, md); }
HIDDEN int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ip) {
  return ssl().X509_VERIFY_PARAM_set1_ip_asc(param, ip);
}
HIDDEN const char* X509_verify_cert_error_string(long n) { return ssl().X509_verify_cert_error_string(n); }
// OpenSSL header macros built on SSL_CTX_ctrl, such as SSL_CTX_set_min_proto_version, expand to
// calls of this forwarder and so also reach the loaded library.
HIDDEN long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) { return ssl().SSL_CTX_ctrl(ctx, cmd, larg, parg); }
HIDDEN void SSL_CTX_free(SSL_CTX* ctx) { ssl().SSL_CTX_free(ctx); }
HIDDEN int SSL_CTX_load_verify_locations(SSL_CTX* ctx, const char* file, const char* path) {
  return ssl().SSL_CTX_load_verify_locations(ctx, file, path);
}
HIDDEN SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) { return ssl().SSL_CTX_new(meth); }
HIDDEN void SSL_CTX_set_default_read_buffer_len(SSL_CTX* ctx, size_t len) {
  ssl().SSL_CTX_set_default_read_buffer_len(ctx, len);
}
HIDDEN int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) { return ssl().SSL_CTX_set_default_verify_paths(ctx); }
// In OpenSSL 3 this is a real function taking and returning uint64_t, so it is forwarded like the
// others rather than through SSL_CTX_ctrl.
HIDDEN uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) { return ssl().SSL_CTX_set_options(ctx, op); }
HIDDEN void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb cb) { ssl().SSL_CTX_set_verify(ctx, mode, cb); }
HIDDEN int SSL_connect(SSL* s) { return ssl().SSL_connect(s); }
// Header macros such as SSL_set_tlsext_host_name expand to SSL_ctrl, so they also end up here.
HIDDEN long SSL_ctrl(SSL* s, int cmd, long larg, void* parg) { return ssl().SSL_ctrl(s, cmd, larg, parg); }
HIDDEN void SSL_free(SSL* s) { ssl().SSL_free(s); }
HIDDEN X509_VERIFY_PARAM* SSL_get0_param(SSL* s) { return ssl().SSL_get0_param(s); }
// ret must be the value returned by the SSL call just made. It reaches the library as is, and the
// library consults its own per-thread error queue.
HIDDEN int SSL_get_error(const SSL* s, int ret) { return ssl().SSL_get_error(s, ret); }
HIDDEN long SSL_get_verify_result(const SSL* s) { return ssl().SSL_get_verify_result(s); }
HIDDEN int SSL_has_pending(const SSL* s) { return ssl().SSL_has_pending(s); }
HIDDEN SSL* SSL_new(SSL_CTX* ctx) { return ssl().SSL_new(ctx); }
HIDDEN int SSL_read_ex(SSL* s, void* buf, size_t num, size_t* got) { return ssl().SSL_read_ex(s, buf, num, got); }
HIDDEN int SSL_set1_host(SSL* s, const char* host) { return ssl().SSL_set1_host(s, host); }
HIDDEN void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) { ssl().SSL_set_bio(s, rbio, wbio); }
HIDDEN void SSL_set_hostflags(SSL* s, unsigned int flags) { ssl().SSL_set_hostflags(s, flags); }
HIDDEN int SSL_shutdown(SSL* s) { return ssl().SSL_shutdown(s); }
HIDDEN int SSL_write_ex(SSL* s, const void* buf, size_t num, size_t* written) {
  return ssl().SSL_write_ex(s, buf, num, written);
}
// Returns the loaded library's own method table, which SSL_CTX_new, also forwarded, receives
// unchanged.
HIDDEN const SSL_METHOD* TLS_client_method(void) { return ssl().TLS_client_method(); }

}  // extern "C"
