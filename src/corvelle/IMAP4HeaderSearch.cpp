// SEARCH's text tests over header fields handed in pieces.
#include "corvelle/IMAP4HeaderSearch.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/Encoding.h"

namespace {

const std::array<unsigned char, 256> kLower = [] {
    std::array<unsigned char, 256> table {};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return table;
}();

char Lower(char c) { return static_cast<char>(kLower[static_cast<unsigned char>(c)]); }

// New bytes a search looks at, at least: a piece of a few bytes is not searched alone.
constexpr std::size_t kSearchBlock = 65536;

std::size_t LessBy(std::size_t value, std::size_t n) { return value > n ? value - n : 0; }

// Whether lower (lower case, not empty) occurs in data: 1 found, 0 not, -1 when the plain
// comparison took too many steps (text and data of one letter, say) and a search in
// linear time must decide.
int FindInPlace(const char* data, std::size_t size, const std::string& lower) {
    std::size_t m = lower.size();
    if (size < m) return 0;
    std::size_t budget = 8 * size + kSearchBlock;
    // The places the first letter stands, in either case, found by memchr.
    char first[2] = {lower[0], lower[0] >= 'a' && lower[0] <= 'z' ? static_cast<char>(lower[0] - 'a' + 'A') : lower[0]};
    const char* last = data + size - m;  // the last place a match may begin
    const char* next[2] = {nullptr, nullptr};
    auto find = [&](int k, const char* from) {
        next[k] = from > last ? nullptr : static_cast<const char*>(std::memchr(from, first[k], last - from + 1));
    };
    find(0, data);
    if (first[1] != first[0]) find(1, data);
    for (;;) {
        int k = !next[1] || (next[0] && next[0] < next[1]) ? 0 : 1;
        const char* at = next[k];
        if (at == nullptr) return 0;
        std::size_t j = 1;
        while (j < m && Lower(at[j]) == lower[j]) ++j;
        if (j == m) return 1;
        if (budget < j) return -1;
        budget -= j;
        find(k, at + 1);
    }
}

}  // namespace

// ---- CTextFinder -------------------------------------------------------------------------

CTextFinder::CTextFinder(std::string_view text) : m_text(text) {
    for (char& c : m_text) c = Lower(c);
    m_bFound = m_text.empty();
}

void CTextFinder::Put(const char* data, std::size_t size) {
    if (m_bFound) return;
    // A piece with nothing held before it (a whole small mail) is looked at where it lies.
    if (m_held.empty()) {
        int found = FindInPlace(data, size, m_text);
        if (found >= 0) {
            m_bFound = found == 1;
            std::size_t keep = std::min(size, m_text.size() - 1);
            if (!m_bFound) {
                m_held.assign(data + size - keep, keep);
                for (char& c : m_held) c = Lower(c);
            }
            return;
        }
    }
    std::size_t at = m_held.size();
    m_held.append(data, size);
    for (std::size_t i = at; i < m_held.size(); ++i) m_held[i] = Lower(m_held[i]);
    if (m_held.size() >= m_text.size() + kSearchBlock) Search();
}

void CTextFinder::Search() {
    if (m_bFound) return;
    m_bFound = ::memmem(m_held.data(), m_held.size(), m_text.data(), m_text.size()) != nullptr;
    // A match may begin in the last bytes and end in the next piece.
    std::size_t keep = m_text.size() - 1;
    if (!m_bFound && m_held.size() > keep) m_held.erase(0, m_held.size() - keep);
}

bool CTextFinder::Finish() {
    Search();
    return m_bFound;
}

// ---- CHeaderTextDecoder ------------------------------------------------------------------

void CHeaderTextDecoder::Put(const char* data, std::size_t size) {
    if (Held().empty()) {
        // Plain text up to the next '=' passes on at once.
        m_held.clear();
        m_nFront = 0;
        const void* equals = std::memchr(data, '=', size);
        std::size_t plain = equals ? static_cast<std::size_t>(static_cast<const char*>(equals) - data) : size;
        if (plain > 0) m_out.Put(data, plain);
        data += plain;
        size -= plain;
        if (size == 0) return;
    }
    m_held.append(data, size);
    Advance(false);
}

void CHeaderTextDecoder::Finish() { Advance(true); }

void CHeaderTextDecoder::Consume(std::size_t n) {
    m_nFront += n;
    m_nCharsetEnd = m_nDataStart = std::string::npos;
    m_nSearched = 0;
    m_nNoEndFrom = LessBy(m_nNoEndFrom, n);
    m_nNoEndTo = LessBy(m_nNoEndTo, n);
    // The bytes passed on leave the buffer now and then, not at every step.
    if (m_nFront >= 4096 && m_nFront * 2 >= m_held.size()) {
        m_held.erase(0, m_nFront);
        m_nFront = 0;
    }
}

std::size_t CHeaderTextDecoder::FindTerminator(std::size_t from) const {
    std::string_view held = Held();
    if (from >= m_nNoEndFrom && from < m_nNoEndTo) from = m_nNoEndTo;
    if (from < m_nNoEndFrom) {
        // Up to the stretch known to hold none (a "?=" may begin on its last byte before it).
        std::size_t found = held.substr(0, m_nNoEndFrom + 1).find("?=", from);
        if (found != std::string_view::npos) return found;
        from = std::max(from, m_nNoEndTo);
    }
    return held.find("?=", from);
}

// The rules of DecodeHeaderText: "=?", a charset up to the next '?', the letter B or Q, the
// data after the next '?' up to the first "?=".
CHeaderTextDecoder::EWord CHeaderTextDecoder::Classify(bool final) {
    EWord open = final ? EWord::No : EWord::Open;
    std::string_view held = Held();
    std::size_t size = held.size();
    if (size < 2) return open;
    if (held[1] != '?') return EWord::No;
    if (m_nCharsetEnd == std::string::npos) {
        std::size_t mark = held.find('?', std::max<std::size_t>(2, m_nSearched));
        if (mark == std::string_view::npos) {
            m_nSearched = size;
            return open;
        }
        m_nCharsetEnd = mark;
        m_nSearched = 0;
    }
    if (size <= m_nCharsetEnd + 1) return open;
    char encoding = held[m_nCharsetEnd + 1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') return EWord::No;
    if (m_nDataStart == std::string::npos) {
        std::size_t mark = held.find('?', std::max(m_nCharsetEnd + 2, m_nSearched));
        if (mark == std::string_view::npos) {
            m_nSearched = size;
            return open;
        }
        m_nDataStart = mark + 1;
        m_nSearched = 0;
    }
    std::size_t end = FindTerminator(std::max(m_nDataStart, m_nSearched));
    if (end == std::string_view::npos) {
        // Looked at every place a "?=" could begin: all but the last byte.
        m_nSearched = std::max(m_nDataStart, size - 1);
        return open;
    }
    m_nWordEnd = end + 2;
    return EWord::Yes;
}

void CHeaderTextDecoder::Advance(bool final) {
    for (std::string_view held = Held(); !held.empty(); held = Held()) {
        if (held[0] != '=') {
            std::size_t plain = std::min(held.find('='), held.size());
            m_out.Put(held.data(), plain);
            Consume(plain);
            continue;
        }
        EWord word = Classify(final);
        if (word == EWord::Open) {
            if (held.size() < kMaxWord) return;
            word = EWord::No;
        }
        if (word == EWord::Yes) {
            std::string text(held.substr(0, m_nWordEnd));
            const char* p = text.c_str();
            KVL::CString decoded;
            if (DecodeEncodedWord(&p, decoded)) {
                m_out.Put(decoded.GetBuffer(), decoded.GetLength());
                Consume(m_nWordEnd);
                continue;
            }
        }
        // No word starts here: the '=' is text. What this one searched for its end holds
        // for the words that begin inside it.
        if (m_nDataStart != std::string::npos && m_nSearched > m_nDataStart) {
            if (m_nSearched >= m_nNoEndFrom && m_nDataStart <= m_nNoEndTo) {
                m_nNoEndFrom = std::min(m_nNoEndFrom, m_nDataStart);
                m_nNoEndTo = std::max(m_nNoEndTo, m_nSearched);
            } else {
                m_nNoEndFrom = m_nDataStart;
                m_nNoEndTo = m_nSearched;
            }
        }
        m_out.Put("=", 1);
        Consume(1);
    }
}

// ---- CHeaderValueSearch ------------------------------------------------------------------

CHeaderValueSearch::CHeaderValueSearch(std::string_view text, unsigned forms) : m_text(text) {
    if (forms & kWritten) m_written.emplace(text);
    if (forms & kDecoded) {
        m_decoded.emplace(text);
        m_decoder.emplace(*m_decoded);
    }
    if (forms & kAddresses) {
        m_addresses.emplace(
            [this](const CEnvelopeAddress& address, bool cut) {
                if (cut || m_bAddressFound) return;
                CTextFinder finder(m_text);
                std::string form = address.mailbox + "@" + address.host;
                finder.Put(form.data(), form.size());
                m_bAddressFound = finder.Finish();
            },
            kMaxAddressPart);
    }
}

bool CHeaderValueSearch::IsFound() const {
    return (m_written && m_written->IsFound()) || (m_decoded && m_decoded->IsFound()) || m_bAddressFound;
}

void CHeaderValueSearch::Put(const char* data, std::size_t size) {
    // The value without the line breaks of its folding and without its leading blanks.
    std::size_t i = 0;
    while (i < size && !IsFound()) {
        char c = data[i];
        if (c == '\r' || c == '\n' || (!m_bStarted && (c == ' ' || c == '\t'))) {
            ++i;
            continue;
        }
        m_bStarted = true;
        std::size_t end = i + 1;
        while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
        PutValue(data + i, end - i);
        i = end;
    }
}

void CHeaderValueSearch::PutValue(const char* data, std::size_t size) {
    if (m_written) m_written->Put(data, size);
    if (m_decoder && !m_bNul) {
        const void* nul = std::memchr(data, 0, size);
        std::size_t text = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size;
        m_decoder->Put(data, text);
        if (nul) {
            m_bNul = true;
            m_decoder->Finish();
        }
    }
    if (m_addresses) m_addresses->Put(data, size);
}

bool CHeaderValueSearch::Finish() {
    if (m_decoder && !m_bNul) m_decoder->Finish();
    m_bNul = true;
    if (m_addresses) m_addresses->Finish();
    if (m_written) m_written->Finish();
    if (m_decoded) m_decoded->Finish();
    return IsFound();
}

// ---- CHeaderFieldReader ------------------------------------------------------------------

void CHeaderFieldReader::EndField() {
    if (m_pValue && !m_visitor.EndField()) m_bDone = true;
    m_pValue = nullptr;
    m_bInField = false;
}

void CHeaderFieldReader::Put(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && !m_bDone) {
        if (m_bLineStart) {
            m_bLineStart = false;
            // A line that begins with a blank goes on with the field before it.
            if (!m_bInField || (data[i] != ' ' && data[i] != '\t')) {
                if (m_bInField) EndField();
                if (m_bDone) return;
                m_bInField = true;
                m_bNamed = false;
                m_name.clear();
            }
        }
        const void* lf = std::memchr(data + i, '\n', size - i);
        std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1 : size;
        if (!m_bNamed) {
            const void* colon = std::memchr(data + i, ':', end - i);
            std::size_t upto = colon ? static_cast<std::size_t>(static_cast<const char*>(colon) - data) : end;
            if (m_name.size() + (upto - i) > kMaxName) {
                m_bNamed = true;  // too long for a name anyone asks for
                m_name.clear();
            } else {
                m_name.append(data + i, upto - i);
                i = upto;
                if (colon) {
                    ++i;
                    m_bNamed = true;
                    std::string_view name = m_name;
                    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
                    m_pValue = m_visitor.StartField(name);
                }
            }
        }
        if (m_bNamed && m_pValue && i < end) m_pValue->Put(data + i, end - i);
        i = end;
        if (lf) m_bLineStart = true;
    }
}

void CHeaderFieldReader::Finish() {
    if (m_bInField && !m_bDone) EndField();
    m_bInField = false;
}
