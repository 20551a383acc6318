// Buffered reading of a mail server's replies.
#include "collect/MailClientSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kvl/CException.h"

namespace {

constexpr int kPieceSize = 8192;

// A wait of the socket that ran out its time-out raises 10053 like a broken connection;
// the time it took tells them apart. A server that went silent in the middle of a session
// failed that session, which is no connection failure.
template <typename Call>
int InTime(KVL::CSocket& socket, const char* what, Call call) {
    auto start = std::chrono::steady_clock::now();
    try {
        return call();
    } catch (const KVL::CSocketException& e) {
        int timeout = socket.GetTimeout();
        bool expired = std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout);
        if (e.GetError() == 10053 && timeout > 0 && expired)
            throw CProtocolError(std::string("the server ") + what + " within " + std::to_string(timeout) +
                                 " seconds");
        throw;
    }
}

// What the server failed to do in time for the answer being read.
std::string LateAnswerText(const CPacedSocket& socket) {
    std::string seconds = std::to_string(socket.GetTimeout());
    if (socket.GetPace() == CPacedSocket::EPace::Data)
        return "the server sent less than " + std::to_string(CReceivePace::MinDataRate * socket.GetTimeout()) +
               " bytes within " + seconds + " seconds";
    if (socket.GetPacedBytes() == 0) return "the server sent nothing within " + seconds + " seconds";
    return "the server did not complete its answer within " + seconds + " seconds";
}

}  // namespace

std::string PrintableReply(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 100)) out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    return out;
}

bool CMailClientSocket::Fill() {
    if (m_nStart > 0 && m_nStart == m_buffer.size()) {
        m_buffer.clear();
        m_nStart = 0;
    }
    char piece[kPieceSize];
    int received;
    try {
        received = InTime(*this, "sent nothing", [&] { return ReceivePaced(piece, kPieceSize); });
    } catch (const KVL::CSocketException&) {
        if (WasTooLate()) throw CProtocolError(LateAnswerText(*this));
        throw;
    }
    if (received <= 0) return false;
    m_buffer.append(piece, static_cast<std::size_t>(received));
    return true;
}

bool CMailClientSocket::ReadLine(std::string& line) {
    line.clear();
    std::size_t length = TakeLine(line, kMaxLineLength, kMaxLineLength);
    if (length == kOverLimit)
        throw CProtocolError("the server sent a line longer than " + std::to_string(kMaxLineLength) + " bytes");
    return length > 0;
}

void CMailClientSocket::MakeRoom(std::string& out, std::size_t need, std::size_t most) {
    std::size_t had = out.capacity();
    if (need <= had) return;
    // Twice the room, or at once all up to most where the next doubling would pass it: the
    // old text and the new room are held together while it moves.
    std::size_t room = 4 * had < most ? 2 * had : std::max(had, most);
    room = std::max(room, need);
    if (room >= 2 * had) {
        out.reserve(room);
        return;
    }
    // A string asked for less than twice its room takes twice all the same: a new one
    // takes what is asked.
    std::string grown;
    grown.reserve(room);
    grown.append(out);
    out.swap(grown);
}

std::size_t CMailClientSocket::TakeLine(std::string& out, std::size_t keep, std::size_t limit, std::string* tail,
                                        std::size_t most) {
    std::size_t length = 0;
    if (tail) tail->clear();
    for (;;) {
        const char* begin = m_buffer.data() + m_nStart;
        std::size_t held = m_buffer.size() - m_nStart;
        const void* lf = std::memchr(begin, '\n', held);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1 : held;
        if (take > limit - length) return kOverLimit;
        std::size_t kept = std::min(take, keep - std::min(keep, length));
        MakeRoom(out, out.size() + kept, most);
        out.append(begin, kept);
        if (tail && take >= kTailLength) {
            tail->assign(begin + take - kTailLength, kTailLength);
        } else if (tail) {
            tail->append(begin, take);
            if (tail->size() > kTailLength) tail->erase(0, tail->size() - kTailLength);
        }
        length += take;
        m_nStart += take;
        if (lf) return length;
        if (!Fill()) return 0;
    }
}

void CMailClientSocket::SendText(const std::string& text) {
    InTime(*this, "took nothing", [&] { return Send(text.data(), static_cast<int>(text.size())); });
}

void CMailClientSocket::ExpectNothingBuffered(const char* reply) const {
    if (m_nStart < m_buffer.size())
        throw CProtocolError(std::string("the server sent more than its answer to ") + reply);
}

bool CMailClientSocket::SkipBytes(std::size_t count, void (*progress)()) {
    while (count > 0) {
        if (m_nStart == m_buffer.size()) {
            if (!Fill()) return false;
            if (progress) progress();
        }
        std::size_t take = std::min(count, m_buffer.size() - m_nStart);
        m_nStart += take;
        count -= take;
    }
    return true;
}

bool CMailClientSocket::ReadBytes(std::size_t count, std::string& out, void (*progress)()) {
    while (count > 0) {
        if (m_nStart == m_buffer.size()) {
            if (!Fill()) return false;
            if (progress) progress();
        }
        std::size_t take = std::min(count, m_buffer.size() - m_nStart);
        out.append(m_buffer, m_nStart, take);
        m_nStart += take;
        count -= take;
    }
    return true;
}
