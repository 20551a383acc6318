// The collectors' connection to a mail server: a TLS-capable socket with a receive buffer,
// so replies split over several reads are put together again and nothing read ahead is
// lost between a reply line and the literal or mail data that follows it. The protocol
// clients pace each answer from its start (CPacedRead): a reply whole within the time-out,
// mail data and listings at the least average rate.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/PacedSocket.h"

// A server out of step or breaking the protocol: the session ends at once, without the
// farewell that would make the server commit deletions, and the run fails.
class CProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A server's text for an error message: printable ASCII, at most 100 characters.
std::string PrintableReply(const std::string& text);

class CMailClientSocket : public CPacedSocket {
public:
    // Longest reply line taken from a server; a longer one is a protocol failure.
    static constexpr std::size_t kMaxLineLength = 1024 * 1024;
    // Largest mail taken from a server.
    static constexpr std::size_t kMaxMailSize = 512u * 1024 * 1024;

    // TakeLine's length of a line that ran past its limit.
    static constexpr std::size_t kOverLimit = static_cast<std::size_t>(-1);
    // Bytes of a line's end that TakeLine hands back apart (a literal's "{n}").
    static constexpr std::size_t kTailLength = 32;

    // One line up to and including its LF; false when the server closed the connection.
    // A line over kMaxLineLength raises CProtocolError, and so does an answer that is too
    // late for its pace or a server silent for the time-out; socket errors are raised.
    bool ReadLine(std::string& line);
    // One line up to and including its LF, of which at most keep bytes are appended to out
    // and the rest is read and dropped; tail (may be null) gets its last kTailLength bytes.
    // Returns the line's length: 0 when the server closed the connection first, kOverLimit
    // (the rest of the line unread) when it runs past limit bytes. Pace and errors as
    // ReadLine. Each byte is looked at once, however long the line. out grows as MakeRoom
    // makes room, up to most.
    std::size_t TakeLine(std::string& out, std::size_t keep, std::size_t limit, std::string* tail = nullptr,
                         std::size_t most = static_cast<std::size_t>(-1));
    // Room in out for need bytes: twice its room as a string grows, but not past most (need
    // itself excepted), so that a text read up to a limit never holds room for twice that,
    // nor, while it moves, for more than one and a half times.
    static void MakeRoom(std::string& out, std::size_t need, std::size_t most);
    // The collectors never pipeline: data beyond a complete reply means the server is
    // out of step. Raises CProtocolError naming what it answered.
    void ExpectNothingBuffered(const char* reply) const;
    // Appends exactly count bytes to out, received in pieces; false when the server
    // closed first. progress (may be null) is called once per piece received.
    bool ReadBytes(std::size_t count, std::string& out, void (*progress)() = nullptr);
    // Reads and drops exactly count bytes; false when the server closed first.
    bool SkipBytes(std::size_t count, void (*progress)() = nullptr);
    // Sends a whole text. A server that takes nothing within the time-out raises
    // CProtocolError, as one that answers nothing within it does for the readers.
    void SendText(const std::string& text);

protected:
    // Nothing received in clear may be taken as part of the protected session.
    void DropReceivedInput() override {
        m_buffer.clear();
        m_nStart = 0;
    }

private:
    // Receives one more piece into the buffer; false when the server closed.
    bool Fill();

    std::string m_buffer;
    std::size_t m_nStart = 0;
};
