// NAMESPACE (RFC 2342): one personal namespace without prefix, "/" the delimiter.
#include "corvelle/IMAP4Command.h"

void CIMAP4Command_Namespace::Execute() {
    Finish("OK NAMESPACE completed", true, "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n");
}
