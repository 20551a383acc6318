// Mail address helpers that work on their arguments alone.
#include "common/Address.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "kvl/CharSet.h"

namespace {

bool IsAddressSpace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isspace(u);
}

// Bytes an address loses: quotes and angle brackets.
bool IsDropped(char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; }

}  // namespace

void NormalizeAddress(const KVL::CString& in, KVL::CString& out) {
    // Worked out where the text lies and written once: an address as long as a header
    // field may be costs its own length, not several copies on the way.
    std::string_view text(in.GetBuffer(), in.GetLength());
    std::size_t open = text.find('<');
    if (open != std::string_view::npos && text.find('>') != std::string_view::npos) {
        text.remove_prefix(open + 1);
        text = text.substr(0, text.find('>'));
    } else {
        text = text.substr(0, text.find('('));
    }
    while (!text.empty() && IsAddressSpace(text.back())) text.remove_suffix(1);
    while (!text.empty() && IsAddressSpace(text.front())) text.remove_prefix(1);
    text = text.substr(0, text.find('\0'));
    std::size_t kept = 0;
    for (char c : text)
        if (!IsDropped(c)) ++kept;
    KVL::CString result;
    result.Reserve(static_cast<unsigned>(kept));
    // The part after '@' in lower case, a piece at a time.
    char lowered[4096];
    std::size_t pending = 0;
    bool domain = false;
    auto flush = [&] {
        result.Append(lowered, static_cast<unsigned>(pending));
        pending = 0;
    };
    for (std::size_t at = 0; at < text.size();) {
        if (!domain) {
            // A run of the local part that loses nothing goes in whole.
            std::size_t run = at;
            while (run < text.size() && !IsDropped(text[run]) && text[run] != '@') ++run;
            result.Append(text.data() + at, static_cast<unsigned>(run - at));
            at = run;
            if (at == text.size()) break;
            if (text[at] == '@') {
                result.Append("@", 1);
                domain = true;
            }
            ++at;
            continue;
        }
        char c = text[at++];
        if (IsDropped(c)) continue;
        lowered[pending++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (pending == sizeof lowered) flush();
    }
    flush();
    out = std::move(result);
}

KVL::CString GetLocalPart(const char* address) {
    if (address == nullptr) return KVL::CString();
    const char* at = std::strchr(address, '@');
    if (at == nullptr) return KVL::CString(address);
    return KVL::CString(address, static_cast<unsigned>(at - address));
}

KVL::CString GetDomainPart(const char* address) {
    if (address == nullptr) return KVL::CString();
    const char* at = std::strchr(address, '@');
    return at ? KVL::CString(at + 1) : KVL::CString();
}

void ChangeAddressDomain(const KVL::CString& address, const KVL::CString& domain, KVL::CString& out) {
    if (domain.IsEmpty()) {
        out = address;
        return;
    }
    out = GetLocalPart(address) + "@" + domain;
}

namespace {

bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           KVL::IsCharIn("!#$%&'*+-/=?^_`{|}~", c);
}

bool IsDomainChar(char c) { return IsWordChar(c) || c == '[' || c == ']'; }

}  // namespace

bool IsValidAddress(const char* address) {
    if (address == nullptr) return false;
    enum class State { LocalWordStart, InLocalWord, DomainStart, AfterDomainDot, InDomainLabel };
    State state = State::LocalWordStart;
    for (const char* p = address; *p; ++p) {
        char c = *p;
        switch (state) {
        case State::LocalWordStart:
            if (!IsWordChar(c)) return false;
            state = State::InLocalWord;
            break;
        case State::InLocalWord:
            if (c == '.') state = State::LocalWordStart;
            else if (c == '@') state = State::DomainStart;
            else if (!IsWordChar(c)) return false;
            break;
        case State::DomainStart:
        case State::AfterDomainDot:
            if (!IsDomainChar(c)) return false;
            state = State::InDomainLabel;
            break;
        case State::InDomainLabel:
            if (c == '.') state = State::AfterDomainDot;
            else if (!IsDomainChar(c)) return false;
            break;
        }
    }
    return state == State::InLocalWord || state == State::InDomainLabel;
}

bool IsSingleMailbox(const char* address) {
    if (address == nullptr || std::strlen(address) > kMaxAddressLength ||
        std::strpbrk(address, ",;<>\"() \t\r\n") != nullptr)
        return false;
    const char* at = std::strchr(address, '@');
    if (at == nullptr || at == address || at[1] == 0 || std::strchr(at + 1, '@') != nullptr) return false;
    return IsValidAddress(address);
}

namespace {

bool IsFieldBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimFieldBlanks(std::string_view text) {
    while (!text.empty() && IsFieldBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsFieldBlank(text.back())) text.remove_suffix(1);
    return text;
}

// An RFC 5321 source route ("@a.test,@b.test:") before the mailbox is dropped, as its
// receivers do; false when the text before the colon is no such route.
bool DropSourceRoute(std::string_view& text) {
    if (text.empty() || text.front() != '@') return true;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view route = text.substr(0, colon);
    for (std::size_t at = 0; at <= route.size();) {
        std::size_t end = std::min(route.find(',', at), route.size());
        std::string_view hop = route.substr(at, end - at);
        if (hop.size() < 2 || hop.front() != '@' || !IsSingleMailbox(("x" + std::string(hop)).c_str())) return false;
        at = end + 1;
    }
    text.remove_prefix(colon + 1);
    return true;
}

}  // namespace

SenderForm ReadSenderAddress(std::string_view value, KVL::CString& address) {
    address.Empty();
    // Folding is white space; any other control byte (a NUL too) belongs to no address.
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !IsFieldBlank(c)) || u == 0x7f) return SenderForm::notOne;
    }
    std::string_view text = TrimFieldBlanks(value);
    if (!text.empty() && text.front() == '<') {
        if (text.size() < 2 || text.back() != '>') return SenderForm::notOne;
        text = TrimFieldBlanks(text.substr(1, text.size() - 2));
        bool routed = !text.empty() && text.front() == '@';
        if (!DropSourceRoute(text) || (routed && text.empty())) return SenderForm::notOne;
    }
    if (text.empty()) return SenderForm::null;
    std::string mailbox(text);
    // "john.doe"@x is john.doe@x; quotes around anything an unquoted local part cannot
    // hold fail the check below.
    if (mailbox.front() == '"') {
        std::size_t close = mailbox.find('"', 1);
        if (close == std::string::npos || close + 1 >= mailbox.size() || mailbox[close + 1] != '@')
            return SenderForm::notOne;
        mailbox = mailbox.substr(1, close - 1) + mailbox.substr(close + 1);
    }
    if (!IsSingleMailbox(mailbox.c_str())) return SenderForm::notOne;
    NormalizeAddress(KVL::CString(mailbox.data(), static_cast<unsigned>(mailbox.size())), address);
    return SenderForm::one;
}
