// Setting a collected mail's own envelope fields aside and writing the envelope taken.
#include "collect/CollectedEnvelope.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "common/Address.h"
#include "common/EnvelopeFields.h"
#include "kvl/CharSet.h"

namespace {

// The submitter the SMTP server vouches for: it writes the field for every mail it takes
// (none for a client that did not log in), and readers trust it (the POP3 server's XSENDER,
// AUTH= of the mail sent on). The forwarding sender: the delivery agent sets it on the
// copies it forwards, and the SMTP server drops it from clients it does not trust.
constexpr const char* kVouchedFields[] = {"X-Authenticated-As", "X-Resent-For"};

constexpr std::string_view kAsidePrefix = "X-Collected-";

template <std::size_t N>
bool IsOneOf(const char* const (&fields)[N], std::string_view name) {
    for (const char* field : fields)
        if (name.size() == std::strlen(field) && strncasecmp(name.data(), field, name.size()) == 0) return true;
    return false;
}

// White space as the mail reader trims it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The end of the line that starts at pos, its LF included.
std::size_t LineEnd(std::string_view mail, std::size_t pos) {
    std::size_t lf = mail.find('\n', pos);
    return lf == std::string_view::npos ? mail.size() : lf + 1;
}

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
    text = Trimmed(text);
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
    text = Trimmed(text);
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
        if (IsBlank(c)) {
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
            while (end < value.size() && !IsBlank(value[end]) && !KVL::IsCharIn("(<;\"", value[end])) ++end;
            tokens.push_back({value.substr(pos, end - pos), true});
            pos = end;
        }
    }
    return tokens;
}

bool IsClauseWord(const CReceivedToken& token) {
    static const char* const kWords[] = {"from", "by", "via", "with", "id", "for"};
    return token.atom && IsOneOf(kWords, token.text);
}

}  // namespace

bool IsSetAsideField(std::string_view name) {
    return EnvelopeFieldOf(name) != EEnvelopeField::None || IsOneOf(kVouchedFields, name);
}

CEnvelopeFieldsAside SetAsideEnvelopeFields(std::string_view mail) {
    CEnvelopeFieldsAside aside;
    std::vector<CSenderField> senders;
    std::size_t pos = 0, copied = 0;
    while (pos < mail.size()) {
        std::size_t end = LineEnd(mail, pos);
        // The block's last line: white space only where a field would begin (a line that
        // begins with a blank was taken with the field before it; the mail's first line
        // continues the one written on top of it).
        bool continued = pos == 0 && (mail[0] == ' ' || mail[0] == '\t');
        if (!continued && Trimmed(mail.substr(pos, end - pos)).empty()) break;
        std::size_t start = pos;
        pos = end;
        while (pos < mail.size() && (mail[pos] == ' ' || mail[pos] == '\t')) pos = LineEnd(mail, pos);
        std::string_view field = mail.substr(start, pos - start);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trimmed(field.substr(0, colon));
        if (!IsSetAsideField(name)) continue;
        EEnvelopeField kind = EnvelopeFieldOf(name);
        if (IsEnvelopeSenderKind(kind))
            senders.push_back({kind == EEnvelopeField::EnvelopeFrom, std::string(field.substr(colon + 1))});
        std::size_t at = start;
        while (IsBlank(mail[at])) ++at;
        aside.block.append(mail.substr(copied, at - copied)).append(kAsidePrefix);
        copied = at;
        aside.renamed = true;
    }
    aside.used = pos;
    if (aside.renamed) aside.block.append(mail.substr(copied, pos - copied));
    aside.sender = ChooseSender(senders);
    return aside;
}

std::string ChooseSender(const std::vector<CSenderField>& fields) {
    std::vector<const CSenderField*> order;
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->latestWins) order.push_back(&*it);
    for (const CSenderField& field : fields)
        if (!field.latestWins) order.push_back(&field);
    for (const CSenderField* field : order) {
        // Read as every program that answers the mail reads it. One address of any length
        // is the sender: what answers it decides whether a path holds it.
        KVL::CString address;
        SenderForm read = ReadSenderAddress(field->value, address, SIZE_MAX);
        if (read == SenderForm::one) return std::string(address.GetBuffer(), address.GetLength());
        // A bounce says so: no later field makes it one to be answered.
        if (read == SenderForm::null) return std::string();
    }
    return std::string();
}

std::string ReceivedForAddress(std::string_view received, bool& found) {
    found = false;
    std::vector<CReceivedToken> tokens = ReceivedTokens(received);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!IsClauseWord(tokens[i])) continue;
        // A clause word takes the next token as its value, whatever it is ("id for").
        if (strncasecmp(tokens[i].text.data(), "for", 3) != 0 || tokens[i].text.size() != 3) {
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

std::string EnvelopeLines(const std::string& sender, const std::vector<std::string>& recipients) {
    if (recipients.empty()) return std::string();
    std::string from;
    for (char c : sender)
        if (static_cast<unsigned char>(c) > ' ' && c != 0x7f) from += c;
    std::string lines = "X-Envelope-From: " + from + "\r\nX-Envelope-To: ";
    for (std::size_t i = 0; i < recipients.size(); ++i) lines += (i ? ", " : "") + recipients[i];
    return lines + "\r\n";
}
