// Dot-stuffing of mail text for the protocols that end data with a line holding one dot.
#include "common/DotStuffing.h"

#include <cstring>

namespace {

// The first dot at or after from that begins a line (a line begins after a LF, and at
// from when atLineStart), or size when there is none.
std::size_t FindLineDot(const char* data, std::size_t size, std::size_t from, bool atLineStart) {
    if (atLineStart && from < size && data[from] == '.') return from;
    for (std::size_t pos = from; pos < size;) {
        const void* lf = std::memchr(data + pos, '\n', size - pos);
        if (lf == nullptr) break;
        pos = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        if (pos < size && data[pos] == '.') return pos;
    }
    return size;
}

}  // namespace

bool CDotStuffer::Changes(const char* data, std::size_t size) const {
    return FindLineDot(data, size, 0, m_bLineStart) < size;
}

void CDotStuffer::Add(const char* data, std::size_t size, std::string& out) {
    if (size == 0) return;
    out.reserve(out.size() + size + size / 64 + 8);
    std::size_t run = 0;
    bool atLineStart = m_bLineStart;
    // A client takes a bare LF as a line end too, so a dot behind it is stuffed as well.
    for (std::size_t at; (at = FindLineDot(data, size, run, atLineStart)) < size; run = at) {
        out.append(data + run, at - run);
        out.push_back('.');
        atLineStart = false;  // the dot found is stuffed: the search goes on behind it
    }
    out.append(data + run, size - run);
    m_bLineStart = data[size - 1] == '\n';
}

void CDotStuffer::Finish(std::string& out) {
    if (!m_bLineStart) out.append("\r\n");
    out.append(".\r\n");
    m_bLineStart = true;
}

void CDotStuffingSink::Put(const char* data, std::size_t size) {
    if (size == 0) return;
    if (!m_stuffer.Changes(data, size)) {
        // The usual piece: no line in it begins with a dot, so it goes on as it is.
        m_stuffer.Passed(data, size);
        m_out.Put(data, size);
        return;
    }
    m_piece.clear();
    m_stuffer.Add(data, size, m_piece);
    if (!m_piece.empty()) m_out.Put(m_piece.data(), m_piece.size());
}

void CDotStuffingSink::Finish() {
    m_piece.clear();
    m_stuffer.Finish(m_piece);
    m_out.Put(m_piece.data(), m_piece.size());
}

std::string DotStuff(const char* data, std::size_t size) {
    std::string out;
    CDotStuffer stuffer;
    stuffer.Add(data, size, out);
    stuffer.Finish(out);
    return out;
}
