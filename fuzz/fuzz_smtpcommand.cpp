// SMTP command lines from a client: verb and token splitting, the MAIL and RCPT paths and
// parameters, and the HELO name's header form (which must never carry what breaks a header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dranmoor/HeloName.h"
#include "dranmoor/SMTPCommandLine.h"

namespace {

// A refusal is one short ASCII reply line of the codes the parser gives.
void CheckRefusal(const KVL::CString& refusal) {
    if (refusal.IsEmpty()) return;
    const char* text = refusal.GetBuffer();
    unsigned length = refusal.GetLength();
    if (length >= 512 || length < 6 || (std::strncmp(text, "501 ", 4) != 0 && std::strncmp(text, "555 ", 4) != 0) ||
        std::strcmp(text + length - 2, "\r\n") != 0)
        std::abort();
    for (unsigned i = 0; i + 2 < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7E) std::abort();
}

// An address read from a path holds no bracket, comment or quote outside its one quoted
// local part: nothing an address reader could take a part of it for.
void CheckAddress(const CPathArguments& args, const KVL::CString& line) {
    if (!args.strRefusal.IsEmpty()) return;
    if (args.strAddress.GetLength() > line.GetLength()) std::abort();
    std::string address(args.strAddress.GetBuffer(), args.strAddress.GetLength());
    std::size_t from = 0;
    if (!address.empty() && address[0] == '"') {
        std::size_t i = 1;
        while (i < address.size() && address[i] != '"') i += address[i] == '\\' ? 2 : 1;
        if (i >= address.size()) std::abort();
        from = i + 1;
    }
    if (address.find_first_of("<>()\"\\", from) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A command line holds no NUL: the reader refuses such lines before they are parsed.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    KVL::CString line(text.c_str());
    CSMTPCommandLine parsed = CSMTPCommandLine::Parse(line);
    CMailArguments mail = ParseMailArguments(parsed);
    CPathArguments rcpt = ParseRcptArguments(parsed);
    CheckRefusal(mail.strRefusal);
    CheckRefusal(rcpt.strRefusal);
    CheckAddress(mail, line);
    CheckAddress(rcpt, line);

    KVL::CString header = HeloNameForHeader(parsed.GetToken(1));
    for (unsigned i = 0; i < header.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(header[i]);
        if (c < 0x21 || c > 0x7E || c == '(' || c == ')' || c == '\\') std::abort();
    }
    IsHostNameSyntax(line);
    return 0;
}
