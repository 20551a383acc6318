// Dot-stuffing of mail text for the protocols that end data with a line holding one dot.
#include "common/DotStuffing.h"

void CDotStuffer::Add(const char* data, std::size_t size, std::string& out) {
    if (size == 0) return;
    out.reserve(out.size() + size + size / 64 + 8);
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (m_bLineStart && c == '.') {
            out.append(data + start, i - start);
            out.push_back('.');
            start = i;
        }
        // A client takes a bare LF as a line end too, so a dot behind it is stuffed as well.
        m_bLineStart = c == '\n';
    }
    out.append(data + start, size - start);
}

void CDotStuffer::Finish(std::string& out) {
    if (!m_bLineStart) out.append("\r\n");
    out.append(".\r\n");
    m_bLineStart = true;
}

void CDotStuffingSink::Put(const char* data, std::size_t size) {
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
