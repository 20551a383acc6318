// The address list grammar, one byte at a time (RFC 5322 as mailers write it: quoted
// strings, nested comments, angle addresses, source routes and groups).
#include "corvelle/IMAP4AddressList.h"

#include "kvl/CharSet.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Without the blanks (space, tab) at its ends.
std::string_view Trim(std::string_view s) { return KVL::TrimmedOf(s, " \t"); }

}  // namespace

void CAddressListScanner::Put(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) Step(data[i]);
}

void CAddressListScanner::Add(std::string& part, char c) {
    if (part.size() < m_nMaxPart) part += c;
    else m_bCut = true;
}

void CAddressListScanner::Emit(const CEnvelopeAddress& address) {
    if (m_onEntry) m_onEntry(address, m_bCut);
}

void CAddressListScanner::Step(char c) {
    switch (m_state) {
    case EState::Quoted:
    case EState::AngleQuoted: {
        bool angle = m_state == EState::AngleQuoted;
        if (!m_bEscape && c == '\\') {
            m_bEscape = true;
            return;
        }
        if (!m_bEscape && c == '"') {
            m_state = angle ? EState::Angle : EState::Top;
            return;
        }
        m_bEscape = false;
        // The blanks inside belong to the address; only the line breaks of a fold go.
        if (!angle) Add(m_phrase, c);
        if (c != '\r' && c != '\n') Add(angle ? m_angle : m_bare, c);
        return;
    }
    case EState::Comment:
    case EState::AngleComment: {
        // Only the comments outside an angle address are kept (the name of a bare address).
        bool kept = m_state == EState::Comment;
        if (m_bEscape) {
            m_bEscape = false;
        } else if (c == '\\') {
            m_bEscape = true;
            return;
        } else if (c == '(') {
            ++m_nDepth;
        } else if (c == ')' && --m_nDepth == 0) {
            m_state = kept ? EState::Top : EState::Angle;
            return;
        }
        if (kept) Add(m_comment, c);
        return;
    }
    case EState::Angle:
        // Comments and white space outside quoted strings are not part of the address.
        if (c == '>') m_state = EState::Top;
        else if (c == '(') m_state = EState::AngleComment, m_nDepth = 1;
        else if (c == '"') m_state = EState::AngleQuoted;
        else if (!IsBlank(c) && c != '\r' && c != '\n') Add(m_angle, c);
        return;
    case EState::Top:
        break;
    }
    switch (c) {
    case '"':
        m_state = EState::Quoted;
        return;
    case '(':
        m_comment.clear();
        m_state = EState::Comment;
        m_nDepth = 1;
        return;
    case '<':
        m_angle.clear();
        m_bAngle = true;
        m_state = EState::Angle;
        return;
    case ':':
        if (m_bAngle || m_bInGroup) break;
        StartGroup();
        return;
    case ';':
        if (!m_bInGroup) break;
        Flush();
        Emit(CEnvelopeAddress());  // the group's end
        m_bInGroup = false;
        return;
    case ',':
        Flush();
        return;
    case '\r':
    case '\n':
        return;
    default:
        break;
    }
    Add(m_phrase, c);
    if (!IsBlank(c)) Add(m_bare, c);
}

void CAddressListScanner::StartGroup() {
    CEnvelopeAddress start;
    start.mailbox = std::string(Trim(m_phrase));
    start.hasMailbox = true;
    Emit(start);
    ClearEntry();
    m_bInGroup = true;
}

void CAddressListScanner::ClearEntry() {
    m_phrase.clear();
    m_bare.clear();
    m_comment.clear();
    m_angle.clear();
    m_bAngle = false;
    m_bCut = false;
}

void CAddressListScanner::Flush() {
    std::string cleaned = m_bAngle ? m_angle : m_bare;
    const std::string& name = m_bAngle ? m_phrase : m_comment;
    // Collapse the white space of the words.
    std::string collapsed;
    for (char c : name) {
        if (c == '\t') c = ' ';
        if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    if (!cleaned.empty()) {
        CEnvelopeAddress a;
        // A source route "@a,@b:" before the address.
        if (cleaned[0] == '@') {
            std::size_t colon = cleaned.find(':');
            if (colon != std::string::npos) {
                a.adl = cleaned.substr(0, colon);
                a.hasAdl = true;
                cleaned.erase(0, colon + 1);
            }
        }
        std::size_t at = cleaned.rfind('@');
        a.mailbox = at == std::string::npos ? cleaned : cleaned.substr(0, at);
        a.host = at == std::string::npos ? std::string() : cleaned.substr(at + 1);
        a.hasMailbox = a.hasHost = true;
        a.name = collapsed;
        a.hasName = !collapsed.empty();
        Emit(a);
    }
    ClearEntry();
}

void CAddressListScanner::Finish() {
    // A backslash that ends the text stands for itself.
    if (m_bEscape) {
        if (m_state == EState::Quoted) {
            Add(m_phrase, '\\');
            Add(m_bare, '\\');
        } else if (m_state == EState::AngleQuoted) {
            Add(m_angle, '\\');
        } else if (m_state == EState::Comment) {
            Add(m_comment, '\\');
        }
    }
    m_bEscape = false;
    m_state = EState::Top;
    Flush();
    if (m_bInGroup) Emit(CEnvelopeAddress());
    m_bInGroup = false;
}

std::vector<CEnvelopeAddress> ParseAddressList(std::string_view text) {
    std::vector<CEnvelopeAddress> list;
    CAddressListScanner scanner([&list](const CEnvelopeAddress& address, bool) { list.push_back(address); });
    scanner.Put(text.data(), text.size());
    scanner.Finish();
    return list;
}
