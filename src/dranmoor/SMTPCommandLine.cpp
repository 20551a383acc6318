// Command line splitting and the MAIL and RCPT argument forms.
#include "dranmoor/SMTPCommandLine.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

CSMTPCommandLine CSMTPCommandLine::Parse(const KVL::CString& line) {
    CSMTPCommandLine result;
    int blank = line.Find(' ');
    if (blank < 0) {
        result.strVerb = line;
        return result;
    }
    result.strVerb = line.Left(static_cast<unsigned>(blank));
    KVL::SplitString(line.Mid(static_cast<unsigned>(blank + 1)), " ", result.lstTokens, true);
    return result;
}

KVL::CString CSMTPCommandLine::GetToken(int n) const {
    if (n < 1 || n > lstTokens.GetCount()) return KVL::CString();
    return lstTokens.GetAt(n - 1);
}

namespace {

// The text after the first "<name>" in token, cut at its first blank.
KVL::CString ParameterValue(const KVL::CString& token, const char* name) {
    int at = token.Find(name);
    if (at < 0) return KVL::CString();
    KVL::CString value = token.Mid(static_cast<unsigned>(at) + static_cast<unsigned>(std::strlen(name)));
    int blank = value.Find(' ');
    return blank < 0 ? value : value.Left(static_cast<unsigned>(blank));
}

// The SIZE= value read as atoi reads it (leading digits, 0 for no number), but in 64
// bits and clamped to the int range the size and quota checks hold: a value past 2^31
// must not wrap into a small or negative one.
int SizeValue(const KVL::CString& text) {
    const char* p = text.GetBuffer();
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

// "<prefix>address" in token 1, else the whole token 2; *pNext is the first token after.
KVL::CString AddressArgument(const CSMTPCommandLine& line, const char* prefix, int* pNext) {
    KVL::CString first = line.GetToken(1);
    KVL::CString address;
    unsigned prefixLength = static_cast<unsigned>(std::strlen(prefix));
    *pNext = 2;
    if (first.GetLength() >= prefixLength && first.StartsWithNoCase(prefix)) {
        address = first.RightOf(':');
        address.Trim();
    }
    if (address.IsEmpty() && line.lstTokens.GetCount() >= 2) {
        address = line.GetToken(2);
        address.Trim();
        *pNext = 3;
    }
    return address;
}

}  // namespace

CMailArguments ParseMailArguments(const CSMTPCommandLine& line) {
    CMailArguments args;
    int next = 2;
    args.strAddress = AddressArgument(line, "from:", &next);
    KVL::CString first = line.GetToken(next);
    KVL::CString second = line.GetToken(next + 1);
    first.MakeLower();
    second.MakeLower();
    args.nSize = SizeValue(ParameterValue(first, "size="));
    if (args.nSize == 0) args.nSize = SizeValue(ParameterValue(second, "size="));
    args.strAuth = ParameterValue(first, "auth=");
    if (args.strAuth.IsEmpty()) args.strAuth = ParameterValue(second, "auth=");
    return args;
}

KVL::CString ParseRcptArgument(const CSMTPCommandLine& line) {
    int next = 2;
    return AddressArgument(line, "to:", &next);
}
