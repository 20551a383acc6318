// Mail address helpers that work on their arguments alone.
#include "common/Address.h"

#include <cctype>
#include <cstring>
#include <string>

void NormalizeAddress(const KVL::CString& in, KVL::CString& out) {
    std::string text(in.GetBuffer(), in.GetLength());
    std::size_t open = text.find('<');
    if (open != std::string::npos && text.find('>') != std::string::npos) {
        text = text.substr(open + 1);
        std::size_t close = text.find('>');
        if (close != std::string::npos) text.resize(close);
    } else {
        std::size_t paren = text.find('(');
        if (paren != std::string::npos) text.resize(paren);
    }
    KVL::CString cut(text.data(), static_cast<unsigned>(text.size()));
    cut.Trim();
    std::string bare;
    for (const char* p = cut.GetBuffer(); *p; ++p)
        if (*p != '"' && *p != '\'' && *p != '<' && *p != '>') bare += *p;
    std::size_t at = bare.find('@');
    if (at != std::string::npos)
        for (std::size_t i = at + 1; i < bare.size(); ++i)
            bare[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(bare[i])));
    out = KVL::CString(bare.data(), static_cast<unsigned>(bare.size()));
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
           (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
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
