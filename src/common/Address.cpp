// Mail address helpers that work on their arguments alone.
#include "common/Address.h"
#include "common/AddressLiteral.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "common/WrittenAddress.h"
#include "kvl/CharSet.h"

namespace {

bool IsAddressSpace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isspace(u);
}

// Where the quoted string that opens at text[open] closes (a backslash quotes the byte
// after it); npos when it runs to the end.
std::size_t QuoteEnd(std::string_view text, std::size_t open) {
    for (std::size_t at = open + 1; at < text.size(); ++at) {
        if (text[at] == '\\') ++at;
        else if (text[at] == '"') return at;
    }
    return std::string_view::npos;
}

// The closing quote of a quoted local part at the start of text whose content could stand
// unquoted ("john.doe"@x, "o'neil"): such quotes change nothing, so they go. npos for any
// other text: quotes around a blank, a comma, an '@' and the like are the address's own.
std::size_t UnneededQuotesEnd(std::string_view text) {
    if (text.empty() || text.front() != '"') return std::string_view::npos;
    std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos || !IsDotAtomText(text.substr(1, close - 1))) return std::string_view::npos;
    // A stray angle bracket after it is dropped as anywhere else.
    std::size_t next = text.find_first_not_of("<>", close + 1);
    return next == std::string_view::npos || text[next] == '@' ? close : std::string_view::npos;
}

}  // namespace

bool IsAtext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           KVL::IsCharIn("!#$%&'*+-/=?^_`{|}~", c);
}

bool IsDotAtomText(std::string_view text) {
    bool wordStart = true;
    for (char c : text) {
        if (c == '.' && !wordStart) wordStart = true;
        else if (IsAtext(c)) wordStart = false;
        else return false;
    }
    return !wordStart;
}

bool QuotesCount(std::string_view text) {
    std::size_t at = text.find('"');
    if (at == std::string_view::npos) return false;
    for (; at != std::string_view::npos; at = text.find('"', at + 1)) {
        at = QuoteEnd(text, at);
        if (at == std::string_view::npos) return false;
    }
    return true;
}

std::size_t FindUnquotedOf(std::string_view text, std::string_view chars, std::size_t from, bool quotesCount) {
    auto find = [&](std::size_t at) {
        return chars.size() == 1 ? text.find(chars.front(), at) : text.find_first_of(chars, at);
    };
    std::size_t hit = find(from);
    if (!quotesCount) return hit;
    // A quote counts only before the hit, and each search goes on from where the last one
    // stopped: a caller that walks a long list of hits walks the text once.
    auto quoteBefore = [&](std::size_t at) { return text.substr(0, hit).find('"', at); };
    for (std::size_t quote = quoteBefore(from); quote != std::string_view::npos;) {
        std::size_t end = QuoteEnd(text, quote);
        if (end == std::string_view::npos) return end;
        if (hit <= end) hit = find(end + 1);
        quote = quoteBefore(end + 1);
    }
    return hit;
}

namespace {

// text with its comments outside quoted strings turned into blanks, parentheses too: a
// comment is read as its writer meant it, nested, a backslash quoting the byte after it,
// one left open running to the end. No bracket in one is ever found.
std::string WithoutComments(std::string_view text) {
    std::string out(text);
    bool quotes = QuotesCount(text);
    int depth = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (depth == 0 && c == '"' && quotes) {
            at = QuoteEnd(text, at);
            continue;
        }
        if (depth == 0 && c != '(') continue;
        if (c == '\\' && at + 1 < text.size()) out[at++] = ' ';
        else if (c == '(') ++depth;
        else if (c == ')') --depth;
        out[at] = ' ';
    }
    return out;
}

// Without white space and stray angle brackets at its ends, which no quoted string can
// hold there.
std::string_view TrimAddress(std::string_view text) {
    auto loose = [](char c) { return IsAddressSpace(c) || c == '<' || c == '>'; };
    while (!text.empty() && loose(text.back())) text.remove_suffix(1);
    while (!text.empty() && loose(text.front())) text.remove_prefix(1);
    return text;
}

// The address part of text without comments (WithoutComments): inside the angle
// brackets; brackets inside quotes belong to it. A source route in the brackets is dropped
// when a mailbox follows it ("<@a,@b:x@y>").
std::string_view CutAddress(std::string_view text) {
    bool quotes = QuotesCount(text);
    std::size_t bracket = FindUnquotedOf(text, "<", 0, quotes);
    bool path = bracket != std::string_view::npos && FindUnquotedOf(text, ">", 0, quotes) != std::string_view::npos;
    if (path) {
        text.remove_prefix(bracket + 1);
        text = text.substr(0, FindUnquotedOf(text, ">", 0, quotes));
    }
    std::string_view mailbox = TrimAddress(text);
    if (path && !mailbox.empty() && mailbox.front() == '@' && DropSourceRoute(mailbox) && !TrimAddress(mailbox).empty())
        text = mailbox;
    return text;
}

}  // namespace

void NormalizeAddress(const KVL::CString& in, KVL::CString& out) {
    std::string_view text(in.GetBuffer(), in.GetLength());
    // in may be out: the result is made aside.
    KVL::CString result;
    ReadWrittenAddress(text.substr(0, text.find('\0')), AddressSource::recipient, result);
    out = std::move(result);
}

void NormalizeAddressWord(std::string_view word, KVL::CString& out) {
    // A quoted local part is the address's own, byte for byte, '@' and all; the domain after
    // it is lower-cased a piece at a time, so an address as long as a header field may be
    // costs its own length, not several copies on the way.
    std::size_t local = word.empty() || word.front() != '"' ? 0 : QuoteEnd(word, 0);
    std::size_t domain = std::min(word.find('@', local == std::string_view::npos ? word.size() : local), word.size());
    KVL::CString result;
    result.Reserve(static_cast<unsigned>(word.size()));
    result.Append(word.data(), static_cast<unsigned>(domain));
    char lowered[4096];
    for (std::size_t at = domain; at < word.size();) {
        std::size_t n = std::min(sizeof lowered, word.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            char c = word[at + i];
            lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        result.Append(lowered, static_cast<unsigned>(n));
        at += n;
    }
    out = std::move(result);
}

void NormalizeCutAddress(std::string_view given, KVL::CString& out) {
    // Nothing after a NUL counts, as for every address read. Where the cut lies is found
    // outside comments; what it holds is taken as written, so that a comment inside the
    // brackets ("<a(1)@x>", no address) keeps the text apart from another ("<a(2)@x>"), as
    // keys made of it always did. Text with no comment is read in place: a Message-ID may
    // be as long as a header block.
    given = given.substr(0, given.find('\0'));
    std::string outside;
    std::string_view uncommented = given;
    if (given.find('(') != std::string_view::npos) uncommented = outside = WithoutComments(given);
    std::string_view cut = TrimAddress(CutAddress(uncommented));
    std::string_view text = given.substr(static_cast<std::size_t>(cut.data() - uncommented.data()), cut.size());
    // With a quote left open no quotes count, and none goes.
    bool quotes = QuotesCount(text);
    std::size_t unneeded = quotes ? UnneededQuotesEnd(text) : std::string_view::npos;
    KVL::CString result;
    result.Reserve(static_cast<unsigned>(text.size()));
    // Quoted strings and the runs of the local part go in whole; outside quotes a stray
    // angle bracket is dropped and the part after the first '@' is lower-cased.
    bool domain = false;
    for (std::size_t at = 0; at < text.size();) {
        char c = text[at];
        bool stray = (c == '<' || c == '>') && !(at > 0 && text[at - 1] == '\\');
        if (stray || at == unneeded || (at == 0 && unneeded != std::string_view::npos)) {
            ++at;
        } else if (c == '"' && quotes) {
            std::size_t end = QuoteEnd(text, at) + 1;
            result.Append(text.data() + at, static_cast<unsigned>(end - at));
            at = end;
        } else {
            domain = domain || c == '@';
            // ASCII only, as tolower in the C locale the programs run in.
            char kept = domain && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            result.Append(&kept, 1);
            ++at;
        }
    }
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

bool IsValidAddress(const char* address) {
    if (address == nullptr) return false;
    enum class State { LocalWordStart, InLocalWord, DomainStart, AfterDomainDot, InDomainLabel };
    State state = State::LocalWordStart;
    for (const char* p = address; *p; ++p) {
        char c = *p;
        switch (state) {
        case State::LocalWordStart:
            if (!IsAtext(c)) return false;
            state = State::InLocalWord;
            break;
        case State::InLocalWord:
            if (c == '.') state = State::LocalWordStart;
            else if (c == '@') state = State::DomainStart;
            else if (!IsAtext(c)) return false;
            break;
        case State::DomainStart:
            // A domain in brackets is an address literal as a whole, or no domain.
            if (c == '[') {
                LiteralForm form = ReadAddressLiteral(p);
                return form == LiteralForm::ipv4 || form == LiteralForm::ipv6;
            }
            [[fallthrough]];
        case State::AfterDomainDot:
            if (!IsAtext(c)) return false;
            state = State::InDomainLabel;
            break;
        case State::InDomainLabel:
            if (c == '.') state = State::AfterDomainDot;
            else if (!IsAtext(c)) return false;
            break;
        }
    }
    return state == State::InLocalWord || state == State::InDomainLabel;
}

std::string UnquoteLocalPart(std::string_view text) {
    std::size_t close = UnneededQuotesEnd(text);
    if (close == std::string_view::npos) return std::string(text);
    std::string out(text.substr(1, close - 1));
    out.append(text.substr(close + 1));
    return out;
}

bool IsSingleMailbox(const char* address, std::size_t maxLength) {
    if (address == nullptr || std::strlen(address) > maxLength ||
        std::strpbrk(address, ",;<>\"() \t\r\n") != nullptr)
        return false;
    const char* at = std::strchr(address, '@');
    if (at == nullptr || at == address || at[1] == 0 || std::strchr(at + 1, '@') != nullptr) return false;
    return IsValidAddress(address);
}

namespace {

// Where the domain of a source route's hop that begins at text[at] ends, at the ',' or
// ':' after it; npos when it is no domain, nor an address literal (which may hold colons:
// "[IPv6:2001:db8::1]"), or nothing follows it. It stops at the first byte that cannot be
// part of it, so a route is read in one pass.
std::size_t HopEnd(std::string_view text, std::size_t at) {
    std::size_t end = at;
    bool literal = end < text.size() && text[end] == '[';
    if (literal) {
        auto isLiteralChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || KVL::IsCharIn(".:-", c); };
        while (++end < text.size() && isLiteralChar(text[end])) {
        }
        if (end == text.size() || text[end] != ']' || end == at + 1) return std::string_view::npos;
        ++end;
    } else {
        while (end < text.size() && (IsAtext(text[end]) || text[end] == '.')) ++end;
        if (end == at || !IsSingleMailbox(("x@" + std::string(text.substr(at, end - at))).c_str()))
            return std::string_view::npos;
    }
    return end < text.size() && (text[end] == ',' || text[end] == ':') ? end : std::string_view::npos;
}

}  // namespace

bool DropSourceRoute(std::string_view& text) {
    if (text.empty() || text.front() != '@') return true;
    for (std::size_t at = 0; at < text.size() && text[at] == '@';) {
        std::size_t end = HopEnd(text, at + 1);
        if (end == std::string_view::npos) return false;
        if (text[end] == ':') {
            text.remove_prefix(end + 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

SenderForm ReadSenderAddress(std::string_view value, KVL::CString& address, std::size_t maxLength) {
    switch (ReadWrittenAddress(value, AddressSource::fieldValue, address)) {
    case WrittenAddress::none:
        return SenderForm::null;
    case WrittenAddress::one:
        if (IsSingleMailbox(address, maxLength)) return SenderForm::one;
        address.Empty();
        break;
    case WrittenAddress::notOne:
        break;
    }
    return SenderForm::notOne;
}
