// The client end of one SMTP connection: command lines out, replies in, a transcript of the
// dialogue for failure reports, the server's extensions from EHLO, STARTTLS, AUTH, MAIL,
// RCPT and DATA. Refusals become CSMTPTemporaryException or CSMTPPermanentException.
// Each reply must arrive whole within the socket's time-out, and the server must take in
// the mail data at the least rate of CReceivePace.
#pragma once
#include <cstddef>
#include <functional>

#include "common/ByteArray.h"
#include "common/PacedSocket.h"
#include "kvl/CList.h"
#include "kvl/CProtocolRange.h"
#include "kvl/CSimpleString.h"
#include "smtpclient/SMTPReplyReader.h"

class CMailText;
class CSendWatch;
class IByteSink;

// Told by the client around the end of a mail's data, for the owner of a connection that
// another thread may cut: once the end has left, the server may take the mail at any
// moment, and a cut would lose its answer (the mail would be sent again).
class IEndOfDataGuard {
public:
    virtual ~IEndOfDataGuard() = default;
    // Before the line that ends the data leaves (the rest has): false ends the send here
    // and the server has no mail; true holds every cut off until Answered.
    virtual bool Pass() = 0;
    // The server's answer to the data is in, or the connection failed after the end left.
    virtual void Answered() = 0;
};

class CSMTPClient : public CPacedSocket {
public:
    CSMTPClient();
    ~CSMTPClient() override;

    // Starts a dialogue: clears the transcript and the capabilities (not m_bAuthenticated),
    // connects and, on a socket created secure, shakes hands with serverName (null: host).
    void Connect(const char* host, int port, const char* serverName) override;
    void Connect(const char* host, int port) override { Connect(host, port, nullptr); }
    using KVL::CSecureSocket::Connect;
    // Writes one command line (with its CR LF): printed, logged at debug level, recorded in
    // the transcript, sent in full. Returns the byte count.
    int Send(const char* text) override;
    using CPacedSocket::Send;
    // As Send, but what is printed, logged and recorded is shown in place of text: AUTH
    // payloads never leave the connection (transcripts are mailed back in bounces).
    int SendSecret(const char* text, const char* shown);

    // Reads one complete reply into m_strReply and returns its code. Text that is no reply
    // (see CSMTPReplyReader) is a temporary failure at once; a reply not complete within
    // the time-out raises KVL::CSocketException 10053, as a silent server does.
    int ReadReply();
    // EHLO, falling back to HELO; an empty name is the local address's host name. The
    // extensions are those of this EHLO reply alone (none after HELO).
    int Hello(const char* name);
    // STARTTLS and the client handshake with m_strHost; peer checked when m_bVerifyPeer.
    // The handshake starts right after the reply's line end: nothing else the server sent
    // in clear may be there. Everything the server said before is forgotten: only an EHLO
    // sent after it tells what the server offers.
    bool StartTLS(const KVL::CProtocolRange& protocols);
    int AuthCramSha1(const char* user, const char* password);
    int AuthCramMd5(const char* user, const char* password);
    int AuthPlain(const char* user, const char* password);
    int AuthLogin(const char* user, const char* password);
    // authSender: the AUTH= value (null or empty: none); size 0 leaves SIZE= out;
    // eightBit: the mail holds 8-bit text, announced as BODY=8BITMIME to a server that
    // offers it.
    int MailFrom(const char* sender, const char* authSender, int size, bool eightBit = false);
    int RcptTo(const char* recipient);
    // data: the stuffed mail text, ending with the line that holds one dot. A server that
    // takes it in below the least rate raises KVL::CSocketException 10053, as on a time-out.
    // With a guard, that line leaves only once the rest has and the guard let it pass
    // (10004 when it does not).
    int Data(const char* data, std::size_t size);
    // The same with the text handed out in pieces.
    int Data(const CMailText& text);
    // Ends a dialogue: QUIT and its reply, shutdown and close; socket and TLS errors are
    // passed on.
    void Quit();

    // printf-style text to standard output when printing is on.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // m_strReply to standard output, unchanged.
    void PrintReply();
    // A program without a console (the delivery service) switches the printing off.
    void SetPrinting(bool on) { m_bPrint = on; }
    // Tells the watch of every reply and of the data about to go, and lets it wake the
    // waits of the connection (null: none).
    void SetWatch(CSendWatch* watch);
    // The guard Data asks before the end of the data; null (the default): none, the data
    // goes in one stream.
    void SetEndOfDataGuard(IEndOfDataGuard* guard) { m_pEndOfDataGuard = guard; }

    // The xtext form of an AUTH= value ("+" and "=" and bytes outside '!'..'~' as "+XX").
    static KVL::CString XText(const char* text);

    KVL::CStringList m_lstTranscript;
    int m_bAuthenticated;
    CByteArray m_buffer;
    KVL::CString m_strReply;
    int m_nReplyCode;
    KVL::CString m_strHost;
    int m_nDebugLogging;
    int m_bESMTP;
    int m_bStartTLS;
    int m_bAuth;
    int m_bAuthCramMd5;
    int m_bAuthCramSha1;
    int m_bAuthPlain;
    int m_bAuthLogin;
    int m_bSize;
    int m_b8BitMime;

private:
    int SendLine(const char* text, const char* shown);
    // Receives bytes of a reply; a server too late for the pace raises 10053 as a silent
    // one does, and so does a closed connection.
    int ReceiveReplyBytes(char* buffer, int length);
    // Records that the server's answer is no reply and throws a temporary failure.
    [[noreturn]] void NoReply();
    // DATA, the text write puts into the sink at the least rate, and the final reply.
    int SendData(const std::function<void(IByteSink&)>& write);
    // Clears m_bESMTP and every extension flag (not m_bAuthenticated).
    void ForgetExtensions();
    int AuthCram(const char* command, bool sha1, const char* user, const char* password);
    // Throws for a reply that is not one of the codes accepted: 5xx permanent, else temporary.
    [[noreturn]] void Refuse(int line, bool fourIsTemporaryOnly);
    bool m_bPrint = true;
    CSendWatch* m_pWatch = nullptr;
    CSMTPReplyReader m_reader;
    IEndOfDataGuard* m_pEndOfDataGuard = nullptr;
};
