// Collects one SMTP reply from the bytes a server sends: lines end at CR or LF (empty lines
// are skipped), and the reply is complete when the last line of a received piece starts
// with a code not followed by '-'. A line that is no reply line (three digits, then a
// blank, a '-' or its end), or a reply over kMaxReply bytes, ends the reply at once as
// malformed: waiting for more would only wait for the time-out.
#pragma once
#include "kvl/CSimpleString.h"

class CSMTPReplyReader {
public:
    static constexpr int kMaxReply = 64 * 1024;

    // Starts a new reply.
    void Reset();
    // Takes one received piece; true when the reply is complete or malformed. Bytes after
    // the end of a complete reply in the same piece belong to it (a server speaks only
    // when asked).
    bool Feed(const char* data, int size);

    bool IsComplete() const { return m_nCode != 0 || m_bMalformed; }
    // The server sent something that is no SMTP reply; the code stays 0.
    bool IsMalformed() const { return m_bMalformed; }
    // Every line followed by "\n".
    const KVL::CString& GetText() const { return m_strText; }
    // The number at the start of the text; 0 while the reply is not complete.
    int GetCode() const { return m_nCode; }
    // The reply as the transcript records it: "<<< " + line + "\n" for each line.
    const KVL::CString& GetTranscript() const { return m_strTranscript; }
    // The last complete line with its "\n".
    const KVL::CString& GetLastLine() const { return m_strLast; }

private:
    KVL::CString m_strText;
    KVL::CString m_strTranscript;
    KVL::CString m_strPartial;
    KVL::CString m_strLast;
    int m_nCode = 0;
    bool m_bMalformed = false;
};
