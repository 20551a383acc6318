// Collects one SMTP reply from the bytes a server sends: lines end at LF, CR LF or CR, and
// the reply is complete when a line with a code followed by a blank (or nothing) ends.
// Text that cannot be a reply ends the reply at once as malformed, since waiting for more
// would only wait for the time-out: a line that is not three digits followed by a blank,
// a '-' or its end (an empty line included), a line of a multi-line reply whose code
// differs from the first line's, bytes after the end of the reply (the client never
// pipelines, so they show a server out of step), or a reply over kMaxReply bytes.
#pragma once
#include "kvl/CSimpleString.h"

class CSMTPReplyReader {
public:
    static constexpr int kMaxReply = 64 * 1024;

    // Starts anew, as on a new connection.
    void Reset();
    // Starts the next reply of the same connection: a LF that ends the CR LF of the last
    // reply's final line may still be on its way.
    void Next();
    // Takes one received piece; true when the reply is complete or malformed.
    bool Feed(const char* data, int size);

    bool IsComplete() const { return m_nCode != 0 || m_bMalformed; }
    // The server sent something that is no SMTP reply; the code stays 0.
    bool IsMalformed() const { return m_bMalformed; }
    // The reply's last line ended with a CR whose LF has not arrived yet.
    bool AwaitsLineFeed() const { return m_bAfterCR; }
    // True until the first byte of the reply arrives.
    bool IsEmpty() const { return m_strText.IsEmpty() && m_strPartial.IsEmpty(); }
    // Every line followed by "\n".
    const KVL::CString& GetText() const { return m_strText; }
    // The code of the reply; 0 while it is not complete.
    int GetCode() const { return m_nCode; }
    // The reply as the transcript records it: "<<< " + line + "\n" for each line, with
    // what arrived of an unfinished line.
    KVL::CString GetTranscript() const;
    // The last complete line with its "\n".
    const KVL::CString& GetLastLine() const { return m_strLast; }

private:
    void EndLine();
    // The partial line can no longer become a reply line.
    bool PartialIsNoReply() const;

    KVL::CString m_strText;
    KVL::CString m_strTranscript;
    KVL::CString m_strPartial;
    KVL::CString m_strLast;
    int m_nCode = 0;
    bool m_bMalformed = false;
    bool m_bAfterCR = false;  // the last byte was a CR: a LF now only completes CR LF
};
