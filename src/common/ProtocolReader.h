// Buffered reader of what a client sends to a server session: command lines, mail data up
// to its dot line, and counted literals, taken from any source of received bytes.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"

// Where the reader gets its bytes (the connection, or a script in tests).
class IByteSource {
public:
    virtual ~IByteSource() = default;
    // Receives up to length bytes; 0 means the peer closed the connection. Time-outs,
    // resets and TLS failures are raised as the class library's exceptions.
    virtual int ReceiveBytes(char* buffer, int length) = 0;
};

// Where received mail data or literal bytes go (a temporary file, a byte array).
class IDataSink {
public:
    virtual ~IDataSink() = default;
    // Raises the class library's exceptions (KVL::CFileException for a file).
    virtual void WriteData(const char* data, int length) = 0;
};

enum class EReceiveResult {
    Ok,           // a whole line, mail or literal was read
    Closed,       // the peer closed the connection before the end
    LineTooLong,  // command line over the limit
    BadByte,      // NUL or a CR not followed by LF in a command line (the line is dropped)
    BareLineEnd,  // a CR or LF alone in mail data: where the data ends is unknown
    TooLarge,     // mail data over the caller's limit: read to its end, the excess not stored
    OutOfStep,    // an earlier error left the reader inside the client's data
};

const char* ReceiveResultText(EReceiveResult result);

class CProtocolReader {
public:
    // Most characters a command line may hold, its CR LF included.
    static constexpr int MaxCommandLength = 4096;
    // Most bytes received for one command line, backspaces and what they erased included.
    static constexpr int MaxCommandBytes = 2 * MaxCommandLength;

    CProtocolReader(IByteSource& source, int bufferSize);
    ~CProtocolReader();
    CProtocolReader(const CProtocolReader&) = delete;
    CProtocolReader& operator=(const CProtocolReader&) = delete;

    // One line ended by LF; a backspace erases the character before it; trailing white
    // space (the CR LF) is removed. A line holding a NUL or a CR not followed by LF is
    // read to its LF and dropped (BadByte), and the reader stays in step: the session can
    // refuse the line and go on. Any other result but Ok leaves the reader out of step;
    // LineTooLong leaves the text read so far in line.
    EReceiveResult ReadCommand(KVL::CString& line);

    // One line ended by LF, its bytes as sent (no backspace editing), without its CR LF;
    // for protocols whose lines carry data (IMAP4). A line of more than maxLength bytes
    // before its CR LF is read to its LF and dropped (LineTooLong), as is a line with a
    // NUL or a CR not followed by LF (BadByte): either way the reader stays in step, line
    // holds the line's start (for the tag of the refusal) and *pEnd its last
    // DroppedLineEnd bytes before the CR LF (whether it announced a literal).
    EReceiveResult ReadLine(KVL::CString& line, int maxLength, KVL::CString* pEnd = nullptr);
    // Bytes kept of the end of a dropped line.
    static constexpr int DroppedLineEnd = 64;

    // Mail data after the go-ahead, up to the line "." (CR LF "." CR LF). The sink gets
    // the mail as its sender meant it: transparency dots removed, the dot line left out,
    // the last line's CR LF kept. With maxSize above 0 no more than maxSize bytes are
    // stored; the data is still read to its end (TooLarge). *pSize gets the mail's full
    // size. Bytes the client sent after the dot line stay for the next ReadCommand.
    // BareLineEnd stops at once: the session must answer and end the connection.
    // A sink failure is raised only after the data has been read to its end.
    EReceiveResult ReadMail(IDataSink& sink, std::int64_t maxSize, std::int64_t* pSize);

    // Exactly count bytes to the sink (an IMAP literal); what follows stays buffered.
    // A sink failure is raised after the literal has been read.
    EReceiveResult ReadChunk(IDataSink& sink, std::int64_t count);

    // Drops received bytes not yet used: before a TLS handshake nothing the client sent
    // in clear may be taken as part of the protected session.
    void Discard();
    // Bytes received and not yet used.
    int GetPending() const { return m_nEnd - m_nStart; }
    bool IsOutOfStep() const { return m_bOutOfStep; }

private:
    // Refills an empty buffer; false when the peer closed.
    bool Fill(int maxBytes);
    EReceiveResult Fail(EReceiveResult result);

    IByteSource& m_source;
    char* m_pBuffer;
    int m_nSize;
    int m_nStart = 0;
    int m_nEnd = 0;
    bool m_bOutOfStep = false;
};
