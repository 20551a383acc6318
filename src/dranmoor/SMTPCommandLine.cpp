// Command line splitting, the MAIL and RCPT paths and parameters, and the xtext of AUTH=.
#include "dranmoor/SMTPCommandLine.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Address.h"
#include "kvl/ILogDestination.h"

CSMTPCommandLine CSMTPCommandLine::Parse(const KVL::CString& line) {
    CSMTPCommandLine result;
    int blank = line.Find(' ');
    if (blank < 0) {
        result.strVerb = line;
        return result;
    }
    result.strVerb = line.Left(static_cast<unsigned>(blank));
    result.strArguments = line.Mid(static_cast<unsigned>(blank + 1));
    result.strArguments.Trim();
    KVL::SplitString(result.strArguments, " ", result.lstTokens, true);
    return result;
}

KVL::CString CSMTPCommandLine::GetToken(int n) const {
    if (n < 1 || n > lstTokens.GetCount()) return KVL::CString();
    return lstTokens.GetAt(n - 1);
}

namespace {

constexpr std::size_t npos = std::string_view::npos;
// A client's word shown in a reply is cut here, so the reply stays one short line.
constexpr std::size_t kShownWordLength = 64;

const char kBadPath[] = "501 5.5.4 syntax error in mailbox path\r\n";
const char kBadParameter[] = "501 5.5.4 syntax error in parameter \"%s\"\r\n";
const char kParameterTwice[] = "501 5.5.4 parameter \"%s\" given twice with different values\r\n";
const char kUnknownParameter[] = "555 5.5.4 parameter \"%s\" not recognized\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes an xtext stands for ("+XX" is that byte; a "+" without two hexadecimal digits
// stands for itself), whatever they are.
std::string XTextBytes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A refusal that shows the client's word: control bytes escaped, 8-bit bytes as "?" (a
// reply is ASCII), a long word cut.
KVL::CString Refusal(const char* format, std::string_view word) {
    bool cut = word.size() > kShownWordLength;
    std::string text(word.substr(0, kShownWordLength));
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    KVL::CString shown = KVL::EscapeLogText(text.data(), text.size());
    if (cut) shown += "...";
    KVL::CString reply;
    reply.Format(format, shown.GetBuffer());
    return reply;
}

// The index after the quoted string that opens at text[open], or npos when it does not
// close; a backslash takes the byte after it into the string.
std::size_t QuotedStringEnd(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return npos;
}

// The path that starts at text[at], "<...>" or a bare address up to a blank: its address
// without brackets, and at moved behind it. A source route in brackets ("<@a,@b:x@y>") is
// dropped: the mailbox after it is the address. A quoted string may only be the whole
// local part; outside it, what would make an address reader take a part of the path for
// the address (brackets, comments, quotes, backslashes) makes the path unreadable: false.
bool ReadPath(std::string_view text, std::size_t& at, std::string_view& address) {
    bool bracketed = at < text.size() && text[at] == '<';
    std::size_t start = bracketed ? at + 1 : at;
    auto isEnd = [&](char c) { return bracketed ? c == '>' : IsBlank(c); };
    bool routed = bracketed && start < text.size() && text[start] == '@';
    if (routed) {
        std::string_view rest = text.substr(start);
        if (!DropSourceRoute(rest)) return false;
        start = text.size() - rest.size();
    }
    std::size_t i = start;
    if (i < text.size() && text[i] == '"') {
        i = QuotedStringEnd(text, i);
        if (i == npos) return false;
        if (i < text.size() && text[i] != '@' && !isEnd(text[i])) return false;
    }
    for (; i < text.size() && !isEnd(text[i]); ++i)
        if (std::strchr("<>()\"\\", text[i]) != nullptr) return false;
    if ((bracketed && i == text.size()) || (routed && i == start)) return false;
    address = text.substr(start, i - start);
    at = bracketed ? i + 1 : i;
    return true;
}

// keyword, then the path; rest is what follows it. False with the refusal set when the
// arguments do not begin that way.
bool ReadPathArgument(const CSMTPCommandLine& line, const char* keyword, CPathArguments& args,
                      std::string_view& rest) {
    std::string_view text(line.strArguments.GetBuffer(), line.strArguments.GetLength());
    std::size_t length = std::strlen(keyword);
    if (text.size() < length || strncasecmp(text.data(), keyword, length) != 0) {
        args.strRefusal.Format("501 5.5.4 syntax error, %s<address> expected\r\n", keyword);
        return false;
    }
    std::size_t at = length;
    while (at < text.size() && IsBlank(text[at])) ++at;
    std::string_view address;
    if (!ReadPath(text, at, address) || (at < text.size() && !IsBlank(text[at]))) {
        args.strRefusal = kBadPath;
        return false;
    }
    args.strAddress = KVL::CString(address.data(), static_cast<unsigned>(address.size()));
    rest = text.substr(at);
    return true;
}

// One word after the path: keyword, and value when it has a "=".
struct SParameter {
    std::string_view word;
    std::string_view keyword;
    std::string_view value;
    bool bValue = false;
};

SParameter SplitParameter(std::string_view word) {
    SParameter p;
    p.word = word;
    std::size_t equals = word.find('=');
    p.keyword = word.substr(0, equals);
    if (equals != npos) {
        p.value = word.substr(equals + 1);
        p.bValue = true;
    }
    return p;
}

// RFC 5321 esmtp-keyword and esmtp-value.
bool IsKeyword(std::string_view keyword) {
    if (keyword.empty() || !IsAlnum(keyword[0])) return false;
    for (char c : keyword)
        if (!IsAlnum(c) && c != '-') return false;
    return true;
}

bool IsValue(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value)
        if (c < '!' || c > '~' || c == '=') return false;
    return true;
}

// The SIZE= value read as atoi reads it (leading digits, 0 for no number), but in 64
// bits and clamped to the int range the size and quota checks hold: a value past 2^31
// must not wrap into a small or negative one.
int SizeValue(std::string_view text) {
    std::size_t i = 0;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

// Each reader below gets the value of the same parameter given earlier in the command, or
// null for the first: a repeated parameter counts once when it means what the first did.

// SIZE only declares what DATA will hold, and DATA is measured anyway: given twice (as
// smtplib's sendmail adds its own count to one its caller gave), the larger counts.
KVL::CString ReadSize(const SParameter& p, const std::string_view* earlier, CMailArguments& args) {
    if (!IsValue(p.value)) return Refusal(kBadParameter, p.word);
    int size = SizeValue(p.value);
    args.nSize = earlier ? std::max(args.nSize, size) : size;
    return KVL::CString();
}

KVL::CString ReadAuth(const SParameter& p, const std::string_view* earlier, CMailArguments& args) {
    std::string value(p.value);
    if (value.empty() || !IsValidXText(value.c_str())) return KVL::CString("501 5.5.4 bad syntax of AUTH parameter\r\n");
    if (earlier) return XTextBytes(*earlier) == XTextBytes(value) ? KVL::CString() : Refusal(kParameterTwice, p.keyword);
    args.strAuth = value.c_str();
    return KVL::CString();
}

// Mail data is taken as it comes either way; the value is only checked.
KVL::CString ReadBody(const SParameter& p, const std::string_view* earlier, CMailArguments&) {
    if (!EqualsNoCase(p.value, "7BIT") && !EqualsNoCase(p.value, "8BITMIME"))
        return KVL::CString("501 5.5.4 BODY must be 7BIT or 8BITMIME\r\n");
    if (earlier && !EqualsNoCase(*earlier, p.value)) return Refusal(kParameterTwice, p.keyword);
    return KVL::CString();
}

// The MAIL parameters the EHLO reply announces (SIZE, AUTH, 8BITMIME): keep both in step.
struct SMailParameter {
    const char* pszKeyword;
    KVL::CString (*pfnRead)(const SParameter&, const std::string_view* earlier, CMailArguments&);
};
const SMailParameter kMailParameters[] = {{"SIZE", ReadSize}, {"AUTH", ReadAuth}, {"BODY", ReadBody}};

const SMailParameter* FindMailParameter(std::string_view keyword) {
    for (const SMailParameter& known : kMailParameters)
        if (EqualsNoCase(keyword, known.pszKeyword)) return &known;
    return nullptr;
}

// The parameters after a path, each read into *pMail (null for RCPT, which has none): the
// refusal of the first that is not right, or empty. A repeated parameter is read with the
// value it had first, which its reader compares.
KVL::CString ReadParameters(std::string_view rest, CMailArguments* pMail) {
    std::vector<std::pair<const SMailParameter*, std::string_view>> seen;
    std::size_t at = 0;
    while (at < rest.size()) {
        if (IsBlank(rest[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < rest.size() && !IsBlank(rest[end])) ++end;
        SParameter p = SplitParameter(rest.substr(at, end - at));
        at = end;
        if (!IsKeyword(p.keyword)) return Refusal(kBadParameter, p.word);
        const SMailParameter* known = pMail ? FindMailParameter(p.keyword) : nullptr;
        if (known == nullptr) {
            if (p.bValue && !IsValue(p.value)) return Refusal(kBadParameter, p.word);
            return Refusal(kUnknownParameter, p.keyword);
        }
        const std::string_view* earlier = nullptr;
        for (const auto& [parameter, value] : seen)
            if (parameter == known) earlier = &value;
        if (earlier == nullptr) seen.emplace_back(known, p.value);
        KVL::CString refusal = known->pfnRead(p, earlier, *pMail);
        if (!refusal.IsEmpty()) return refusal;
    }
    return KVL::CString();
}

}  // namespace

CMailArguments ParseMailArguments(const CSMTPCommandLine& line) {
    CMailArguments args;
    std::string_view rest;
    if (ReadPathArgument(line, "FROM:", args, rest)) args.strRefusal = ReadParameters(rest, &args);
    return args;
}

CPathArguments ParseRcptArguments(const CSMTPCommandLine& line) {
    CPathArguments args;
    std::string_view rest;
    if (ReadPathArgument(line, "TO:", args, rest)) args.strRefusal = ReadParameters(rest, nullptr);
    return args;
}

bool IsValidXText(const char* text) {
    for (const char* p = text; p && *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < '!' || c > '~' || c == '=') return false;
        if (c == '+') {
            if (HexValue(p[1]) < 0 || HexValue(p[2]) < 0) return false;
            p += 2;
        }
    }
    return true;
}

bool DecodeXText(const char* text, KVL::CString& decoded) {
    std::string out = XTextBytes(text ? text : "");
    decoded.Empty();
    for (unsigned char c : out)
        if (c < ' ' || c > '~') return false;
    decoded = out.c_str();
    return true;
}
