// SMTP command lines from a client: verb and token splitting, the MAIL and RCPT argument
// forms, and the HELO name's header form (which must never carry what breaks a header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dranmoor/HeloName.h"
#include "dranmoor/SMTPCommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command line holds no NUL: the reader refuses such lines before they are parsed.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    KVL::CString line(text.c_str());
    CSMTPCommandLine parsed = CSMTPCommandLine::Parse(line);
    CMailArguments mail = ParseMailArguments(parsed);
    KVL::CString rcpt = ParseRcptArgument(parsed);
    if (mail.strAddress.GetLength() > line.GetLength() || rcpt.GetLength() > line.GetLength()) std::abort();

    KVL::CString header = HeloNameForHeader(parsed.GetToken(1));
    for (unsigned i = 0; i < header.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(header[i]);
        if (c < 0x21 || c > 0x7E || c == '(' || c == ')' || c == '\\') std::abort();
    }
    IsHostNameSyntax(line);
    return 0;
}
