// Buffered reader of command lines, mail data and literals from a client.
#include "common/ProtocolReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

const char* ReceiveResultText(EReceiveResult result) {
    switch (result) {
        case EReceiveResult::Ok: return "ok";
        case EReceiveResult::Closed: return "connection closed";
        case EReceiveResult::LineTooLong: return "command line too long";
        case EReceiveResult::BadByte: return "NUL or bare CR in command line";
        case EReceiveResult::BareLineEnd: return "bare CR or LF in mail data";
        case EReceiveResult::TooLarge: return "mail data too large";
        case EReceiveResult::OutOfStep: return "reader out of step after an earlier error";
    }
    return "unknown";
}

CProtocolReader::CProtocolReader(IByteSource& source, int bufferSize) : m_source(source) {
    m_nSize = bufferSize > 0 ? bufferSize : 8192;
    m_pBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(m_nSize)));
    if (!m_pBuffer) KVL::ThrowOutOfMemoryException("Common/ServerSocket", 31);
}

CProtocolReader::~CProtocolReader() { std::free(m_pBuffer); }

void CProtocolReader::Discard() { m_nStart = m_nEnd = 0; }

bool CProtocolReader::Fill(int maxBytes) {
    m_nStart = m_nEnd = 0;
    int want = maxBytes < m_nSize ? maxBytes : m_nSize;
    int n = m_source.ReceiveBytes(m_pBuffer, want);
    if (n <= 0) return false;
    m_nEnd = n > want ? want : n;
    return true;
}

EReceiveResult CProtocolReader::Fail(EReceiveResult result) {
    m_bOutOfStep = true;
    return result;
}

EReceiveResult CProtocolReader::ReadCommand(KVL::CString& line) {
    line.Empty();
    if (m_bOutOfStep) return EReceiveResult::OutOfStep;
    char text[MaxCommandLength + 1];
    int length = 0;
    int received = 0;
    bool pendingCR = false;
    bool badByte = false;
    for (;;) {
        if (m_nStart == m_nEnd && !Fill(m_nSize)) return Fail(EReceiveResult::Closed);
        while (m_nStart < m_nEnd) {
            char c = m_pBuffer[m_nStart++];
            if (++received > MaxCommandBytes) {
                line = KVL::CString(text, static_cast<unsigned>(length));
                return Fail(EReceiveResult::LineTooLong);
            }
            if (c == '\0' || (pendingCR && c != '\n')) badByte = true;
            if (badByte) {
                // The rest of the line is read and dropped, so the next line is read in step.
                if (c == '\n') return EReceiveResult::BadByte;
                continue;
            }
            pendingCR = c == '\r';
            if (c == '\b') {
                if (length > 0) --length;
                continue;
            }
            if (length == MaxCommandLength) {
                line = KVL::CString(text, static_cast<unsigned>(length));
                return Fail(EReceiveResult::LineTooLong);
            }
            text[length++] = c;
            if (c == '\n') {
                while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) --length;
                line = KVL::CString(text, static_cast<unsigned>(length));
                return EReceiveResult::Ok;
            }
        }
    }
}

namespace {

// Bytes kept of the start of a dropped line: enough for its tag.
constexpr std::size_t kKeptLineStart = 200;

// The last DroppedLineEnd bytes of text, its CR LF left out.
KVL::CString LineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::size_t keep = std::min(text.size(), static_cast<std::size_t>(CProtocolReader::DroppedLineEnd));
    text.remove_prefix(text.size() - keep);
    return KVL::CString(text.data(), static_cast<unsigned>(text.size()));
}

}  // namespace

EReceiveResult CProtocolReader::ReadLine(KVL::CString& line, int maxLength, KVL::CString* pEnd) {
    line.Empty();
    if (pEnd) pEnd->Empty();
    if (m_bOutOfStep) return EReceiveResult::OutOfStep;
    std::string text;
    std::string end;  // of a line too long: its last bytes so far
    bool tooLong = false;
    for (;;) {
        if (m_nStart == m_nEnd && !Fill(m_nSize)) return Fail(EReceiveResult::Closed);
        const char* begin = m_pBuffer + m_nStart;
        const char* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(m_nEnd - m_nStart)));
        int take = lf ? static_cast<int>(lf - begin) + 1 : m_nEnd - m_nStart;
        m_nStart += take;
        // Room for the line and its CR LF; beyond that the rest is only skipped.
        if (!tooLong && text.size() + static_cast<size_t>(take) > static_cast<size_t>(maxLength) + 2) {
            tooLong = true;
            end = text;
            // The line's start names its tag, also when the whole line came in one read.
            if (text.size() < kKeptLineStart)
                text.append(begin, std::min(kKeptLineStart - text.size(), static_cast<size_t>(take)));
        }
        if (tooLong) {
            end.append(begin, static_cast<size_t>(take));
            // With its CR LF, which LineEnd leaves out.
            if (end.size() > DroppedLineEnd + 2) end.erase(0, end.size() - (DroppedLineEnd + 2));
        } else {
            text.append(begin, static_cast<size_t>(take));
        }
        if (!lf) continue;
        if (tooLong) {
            // The start of the line, so the session can still name the command's tag.
            line = KVL::CString(text.data(), static_cast<unsigned>(std::min(text.size(), kKeptLineStart)));
            if (pEnd) *pEnd = LineEnd(end);
            return EReceiveResult::LineTooLong;
        }
        text.pop_back();  // the LF
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.size() > static_cast<size_t>(maxLength)) {
            line = KVL::CString(text.data(), static_cast<unsigned>(std::min(text.size(), kKeptLineStart)));
            if (pEnd) *pEnd = LineEnd(text);
            return EReceiveResult::LineTooLong;
        }
        std::size_t bad = std::min(text.find('\0'), text.find('\r'));
        if (bad != std::string::npos) {
            line = KVL::CString(text.data(), static_cast<unsigned>(bad));
            if (pEnd) *pEnd = LineEnd(text);
            return EReceiveResult::BadByte;
        }
        line = KVL::CString(text.data(), static_cast<unsigned>(text.size()));
        return EReceiveResult::Ok;
    }
}

namespace {

// Collects the unstuffed mail bytes and hands them to the sink in blocks, storing
// nothing past the caller's limit. A failing sink stops the storing, not the reading:
// the rest of the data must still be read, or it would be taken for commands.
class CMailOutput {
public:
    CMailOutput(IDataSink& sink, std::int64_t maxSize) : m_sink(sink), m_nMax(maxSize) {}
    void Put(const char* p, int n) {
        m_nTotal += n;
        if (m_nMax > 0) {
            std::int64_t room = m_nMax - m_nStored;
            if (room <= 0) return;
            if (n > room) n = static_cast<int>(room);
        }
        m_nStored += n;
        while (n > 0) {
            int take = n < static_cast<int>(sizeof m_block) - m_nUsed ? n : static_cast<int>(sizeof m_block) - m_nUsed;
            std::memcpy(m_block + m_nUsed, p, static_cast<size_t>(take));
            m_nUsed += take;
            p += take;
            n -= take;
            if (m_nUsed == static_cast<int>(sizeof m_block)) Flush();
        }
    }
    void Flush() {
        if (m_nUsed > 0 && !m_error) {
            try {
                m_sink.WriteData(m_block, m_nUsed);
            } catch (...) {
                m_error = std::current_exception();
            }
        }
        m_nUsed = 0;
    }
    // Raises the sink's failure once the data has been read to its end.
    void RaiseError() const {
        if (m_error) std::rethrow_exception(m_error);
    }
    std::int64_t Total() const { return m_nTotal; }
    bool Exceeded() const { return m_nMax > 0 && m_nTotal > m_nMax; }

private:
    IDataSink& m_sink;
    std::int64_t m_nMax;
    std::int64_t m_nTotal = 0;
    std::int64_t m_nStored = 0;
    char m_block[16384];
    int m_nUsed = 0;
    std::exception_ptr m_error;
};

// Where the scanner stands in the current line of mail data.
enum class EMailState { LineStart, Dot, DotCR, InLine, CR };

}  // namespace

EReceiveResult CProtocolReader::ReadMail(IDataSink& sink, std::int64_t maxSize, std::int64_t* pSize) {
    if (pSize) *pSize = 0;
    if (m_bOutOfStep) return EReceiveResult::OutOfStep;
    CMailOutput out(sink, maxSize);
    // The command that opened the data ended with CR LF, so the data starts at a line start.
    EMailState state = EMailState::LineStart;
    static const char crlf[2] = {'\r', '\n'};
    for (;;) {
        if (m_nStart == m_nEnd && !Fill(m_nSize)) {
            out.Flush();
            if (pSize) *pSize = out.Total();
            return Fail(EReceiveResult::Closed);
        }
        while (m_nStart < m_nEnd) {
            if (state == EMailState::InLine) {
                // The rest of the line up to its CR (or a bare LF) is copied in one piece.
                const char* from = m_pBuffer + m_nStart;
                std::size_t left = static_cast<std::size_t>(m_nEnd - m_nStart);
                const void* cr = std::memchr(from, '\r', left);
                std::size_t run = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - from) : left;
                if (const void* lf = std::memchr(from, '\n', run)) run = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
                if (run > 0) out.Put(from, static_cast<int>(run));
                m_nStart += static_cast<int>(run);
                if (m_nStart == m_nEnd) break;
            }
            char c = m_pBuffer[m_nStart++];
            switch (state) {
                case EMailState::LineStart:
                case EMailState::InLine:
                    if (c == '\r') {
                        state = EMailState::CR;
                    } else if (c == '\n') {
                        out.Flush();
                        if (pSize) *pSize = out.Total();
                        return Fail(EReceiveResult::BareLineEnd);
                    } else if (c == '.' && state == EMailState::LineStart) {
                        state = EMailState::Dot;
                    } else {
                        out.Put(&c, 1);
                        state = EMailState::InLine;
                    }
                    break;
                case EMailState::Dot:
                    if (c == '\r') {
                        state = EMailState::DotCR;
                    } else if (c == '\n') {
                        out.Flush();
                        if (pSize) *pSize = out.Total();
                        return Fail(EReceiveResult::BareLineEnd);
                    } else {
                        // A line starting with a dot had it doubled by the sender.
                        out.Put(&c, 1);
                        state = EMailState::InLine;
                    }
                    break;
                case EMailState::DotCR:
                case EMailState::CR:
                    if (c != '\n') {
                        out.Flush();
                        if (pSize) *pSize = out.Total();
                        return Fail(EReceiveResult::BareLineEnd);
                    }
                    if (state == EMailState::DotCR) {
                        out.Flush();
                        if (pSize) *pSize = out.Total();
                        out.RaiseError();
                        return out.Exceeded() ? EReceiveResult::TooLarge : EReceiveResult::Ok;
                    }
                    out.Put(crlf, 2);
                    state = EMailState::LineStart;
                    break;
            }
        }
    }
}

EReceiveResult CProtocolReader::ReadChunk(IDataSink& sink, std::int64_t count) {
    if (m_bOutOfStep) return EReceiveResult::OutOfStep;
    std::exception_ptr error;  // a failing sink: the literal is still read to its end
    while (count > 0) {
        if (m_nStart == m_nEnd) {
            // Read no further than the literal, so what follows stays in the connection.
            int want = count < m_nSize ? static_cast<int>(count) : m_nSize;
            if (!Fill(want)) return Fail(EReceiveResult::Closed);
        }
        int take = m_nEnd - m_nStart;
        if (take > count) take = static_cast<int>(count);
        if (!error) {
            try {
                sink.WriteData(m_pBuffer + m_nStart, take);
            } catch (...) {
                error = std::current_exception();
            }
        }
        m_nStart += take;
        count -= take;
    }
    if (error) std::rethrow_exception(error);
    return EReceiveResult::Ok;
}
