// The check of a peer's certificate after a TLS handshake: chain to a trusted authority, the
// name the caller meant, revocation where CRL files are configured.
#pragma once
#include <openssl/types.h>

#include "kvl/CSimpleString.h"
#include "kvl/SecurityStatus.h"

struct stack_st_X509;

namespace KVL {

class CCertificateCheck {
public:
    // cert: the peer's certificate; chain: the further certificates the peer sent (may be null).
    // serverName: the host name or IP address text the caller connected to; ignored when
    // checkingClient (a server checking its client). Returns 0 to accept the peer, a negative
    // status to reject it (after the error lines and the chain in the log).
    static SECURITY_STATUS Verify(X509* cert, struct stack_st_X509* chain, const char* serverName,
                                  bool checkingClient);

    // Writes the certificates of a chain to the log at info level, end certificate first.
    static void LogChain(struct stack_st_X509* chain);

    // Folder of CRL files (PEM or DER) checked for revocation: "$MAILCONFIGDIR/certs/crl".
    static CSimpleString GetCrlFolder();
};

}  // namespace KVL
