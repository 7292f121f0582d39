#include "Common/Base/TlsLibrary.h"

#include <openssl/ssl.h>

// The first initialisation decides: once OpenSSL has been initialised without its configuration,
// later automatic initialisations (SSL_CTX_new) do not load it either.
void PrepareTlsLibrary() {
    static const bool kPrepared = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    static_cast<void>(kPrepared);
}
