// The "for" clause of a Received line, read as its clauses.
#include "common/ReceivedFor.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "common/Address.h"
#include "common/HeaderLines.h"
#include "kvl/CharSet.h"

namespace {

// The end of the comment that opens at pos (one past its ")", or the end of the text):
// comments nest, and a backslash takes the byte after it.
std::size_t CommentEnd(std::string_view text, std::size_t pos) {
    int depth = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '\\') ++pos;
        else if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) return pos + 1;
    }
    return text.size();
}

// The end of the quoted string that opens at pos, as CommentEnd.
std::size_t QuotedEnd(std::string_view text, std::size_t pos) {
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\') ++pos;
        else if (text[pos] == '"') return pos + 1;
    }
    return text.size();
}

// One address: valid, with a domain, nothing but the address. Normalised, or empty. A
// quoted local part counts only when it quotes what could stand unquoted.
std::string OneAddress(std::string_view text) {
    text = KVL::TrimmedWhite(text);
    // A NUL would end the address where the checks below read it, not where it ends.
    if (text.empty() || text.find('@') == std::string_view::npos || text.find('\0') != std::string_view::npos)
        return std::string();
    std::string address = UnquoteLocalPart(text);
    if (!IsValidAddress(address.c_str())) return std::string();
    KVL::CString normalized;
    NormalizeAddress(KVL::CString(address.c_str()), normalized);
    return normalized.GetBuffer();
}

// The address of a path's content (the text inside its angle brackets): a source route
// before it is dropped. Normalised, or empty.
std::string PathAddress(std::string_view text) {
    text = KVL::TrimmedWhite(text);
    return DropSourceRoute(text) ? OneAddress(text) : std::string();
}

// A word of a Received value at the top level: an atom, a quoted string, or "<...>".
struct CReceivedToken {
    std::string_view text;
    bool atom = false;
};

// The top-level tokens of a Received value up to the ";" before its date.
std::vector<CReceivedToken> ReceivedTokens(std::string_view value) {
    std::vector<CReceivedToken> tokens;
    for (std::size_t pos = 0; pos < value.size();) {
        char c = value[pos];
        if (c == ';') break;
        if (KVL::IsWhiteSpace(c)) {
            ++pos;
        } else if (c == '(') {
            pos = CommentEnd(value, pos);
        } else if (c == '"') {
            std::size_t end = QuotedEnd(value, pos);
            tokens.push_back({value.substr(pos, end - pos), false});
            pos = end;
        } else if (c == '<') {
            std::size_t close = value.find('>', pos);
            std::size_t end = close == std::string_view::npos ? value.size() : close + 1;
            tokens.push_back({value.substr(pos, end - pos), false});
            pos = end;
        } else {
            std::size_t end = pos;
            while (end < value.size() && !KVL::IsWhiteSpace(value[end]) && !KVL::IsCharIn("(<;\"", value[end])) ++end;
            tokens.push_back({value.substr(pos, end - pos), true});
            pos = end;
        }
    }
    return tokens;
}

bool IsWord(const CReceivedToken& token, const char* word) {
    return token.atom && token.text.size() == std::strlen(word) && strncasecmp(token.text.data(), word, token.text.size()) == 0;
}

bool IsClauseWord(const CReceivedToken& token) {
    for (const char* word : {"from", "by", "via", "with", "id", "for"})
        if (IsWord(token, word)) return true;
    return false;
}

}  // namespace

std::string ReceivedForAddress(std::string_view received, bool& found) {
    found = false;
    std::vector<CReceivedToken> tokens = ReceivedTokens(received);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!IsClauseWord(tokens[i])) continue;
        // A clause word takes the next token as its value, whatever it is ("id for").
        if (!IsWord(tokens[i], "for")) {
            ++i;
            continue;
        }
        found = true;
        if (i + 1 >= tokens.size()) return std::string();
        std::string_view value = tokens[i + 1].text;
        // Anything but another clause after the address makes it a list, or no address.
        if (i + 2 < tokens.size() && !IsClauseWord(tokens[i + 2])) return std::string();
        if (!tokens[i + 1].atom) {
            if (value.front() != '<' || value.back() != '>' || value.size() < 2) return std::string();
            return PathAddress(value.substr(1, value.size() - 2));
        }
        return OneAddress(value);
    }
    return std::string();
}

std::string ReceivedForRecipient(const CHeaderLines& received) {
    for (int i = 0; i < received.GetCount(); ++i) {
        bool found = false;
        std::string address = ReceivedForAddress(received.GetLine(i), found);
        if (found) return address;
    }
    return std::string();
}
