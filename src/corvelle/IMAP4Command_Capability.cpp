// CAPABILITY: the same text as the greeting's, which changes with TLS and Auth.Methods.
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Session.h"

void CIMAP4Command_Capability::Execute() {
    KVL::CString text = m_session.GetCapabilities();
    std::string out = "* CAPABILITY ";
    out += text.GetBuffer();
    out += "\r\n";
    Finish("OK CAPABILITY completed", true, out);
}
