// CSMTPClient: the command and reply exchange of one SMTP connection.
#include "smtpclient/SMTPClient.h"

#include "common/ByteSink.h"
#include "smtpclient/MailText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/Encoding.h"
#include "common/SocketSink.h"
#include "common/Sasl.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "smtpclient/SMTPException.h"
#include "smtpclient/SMTPExtensions.h"
#include "smtpclient/SendWatch.h"

namespace {

const char* const kSource = "SMTPClient";
constexpr int kBufferSize = 1024;

// Hands on all it is given but the last bytes: the end of the mail data (". CR LF") stays
// back until the sender lets it go.
class CHoldBackSink : public IByteSink {
public:
    static constexpr std::size_t kHeld = 3;

    explicit CHoldBackSink(IByteSink& out) : m_out(out) {}
    void Put(const char* data, std::size_t size) override {
        if (size >= kHeld) {
            if (!m_held.empty()) m_out.Put(m_held.data(), m_held.size());
            m_out.Put(data, size - kHeld);
            m_held.assign(data + size - kHeld, kHeld);
            return;
        }
        m_held.append(data, size);
        if (m_held.size() > kHeld) {
            std::size_t over = m_held.size() - kHeld;
            m_out.Put(m_held.data(), over);
            m_held.erase(0, over);
        }
    }
    const std::string& Held() const { return m_held; }

private:
    IByteSink& m_out;
    std::string m_held;
};

// Tells the guard that the answer to the data is in, however the wait for it ends.
class CAnswerAwaited {
public:
    explicit CAnswerAwaited(IEndOfDataGuard& guard) : m_guard(guard) {}
    ~CAnswerAwaited() { m_guard.Answered(); }
    CAnswerAwaited(const CAnswerAwaited&) = delete;
    CAnswerAwaited& operator=(const CAnswerAwaited&) = delete;

private:
    IEndOfDataGuard& m_guard;
};

bool Is4xx(int code) { return code >= 400 && code < 500; }
bool Is5xx(int code) { return code >= 500 && code < 600; }

KVL::CString Trimmed(const char* text) {
    KVL::CString s(text);
    s.Trim();
    return s;
}

}  // namespace

CSMTPClient::CSMTPClient()
    : m_lstTranscript(false),
      m_bAuthenticated(0),
      m_nReplyCode(0),
      m_nDebugLogging(KVL::GetConfig().GetInt("DebugLogging", 0)),
      m_bESMTP(0),
      m_bStartTLS(0),
      m_bAuth(0),
      m_bAuthCramMd5(0),
      m_bAuthCramSha1(0),
      m_bAuthPlain(0),
      m_bAuthLogin(0),
      m_bSize(0),
      m_b8BitMime(0) {
    m_buffer.SetSize(kBufferSize);
}

CSMTPClient::~CSMTPClient() = default;

void CSMTPClient::Print(const char* format, ...) {
    if (!m_bPrint) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fputs(buffer, stdout);
    std::fflush(stdout);
}

void CSMTPClient::SetWatch(CSendWatch* watch) {
    m_pWatch = watch;
    SetWakeUp(watch != nullptr ? watch->GetWakeUp() : -1);
}

void CSMTPClient::PrintReply() {
    if (!m_bPrint) return;
    std::fputs(m_strReply, stdout);
    std::fflush(stdout);
}

void CSMTPClient::Connect(const char* host, int port, const char* serverName) {
    const char* name = serverName && *serverName ? serverName : host;
    m_lstTranscript.RemoveAll();
    ForgetExtensions();
    m_reader.Reset();
    m_strHost = name;
    Print("Trying to connect to %s (%s)...\n", name, host);
    KVL::GetLogger().Info("trying to connect to %s (%s)", name, host);
    try {
        KVL::CSecureSocket::Connect(host, port, name);
    } catch (const KVL::CSocketException&) {
        Print("Connection to %s failed\n", name);
        KVL::GetLogger().Warning("connection to %s failed", name);
        throw;
    } catch (const KVL::CSecurityException&) {
        Print("Connection to %s failed\n", name);
        KVL::GetLogger().Warning("connection to %s failed", name);
        throw;
    }
    if (m_pWatch != nullptr) m_pWatch->Asked(CSendWatch::Now());
    Print("Connection to %s established\n", name);
    KVL::GetLogger().Notice("connection to %s established", name);
}

void CSMTPClient::ForgetExtensions() {
    m_bESMTP = m_bStartTLS = m_bAuth = m_bAuthCramMd5 = m_bAuthCramSha1 = 0;
    m_bAuthPlain = m_bAuthLogin = m_bSize = m_b8BitMime = 0;
}

int CSMTPClient::SendLine(const char* text, const char* shown) {
    if (m_bPrint) {
        std::fputs(shown, stdout);
        std::fflush(stdout);
    }
    if (m_nDebugLogging >= 1) KVL::GetLogger().Log(7, "C: %s", Trimmed(shown).GetBuffer());
    m_lstTranscript.AddTail(KVL::CString(">>> ") + shown);
    int length = static_cast<int>(std::strlen(text));
    int sent = CPacedSocket::Send(text, length, 0);
    if (m_pWatch != nullptr) m_pWatch->Asked(CSendWatch::Now());
    return sent;
}

int CSMTPClient::Send(const char* text) { return SendLine(text, text); }

int CSMTPClient::SendSecret(const char* text, const char* shown) { return SendLine(text, shown); }

int CSMTPClient::ReceiveReplyBytes(char* buffer, int length) {
    int n;
    try {
        n = ReceivePaced(buffer, length);
    } catch (const KVL::CSocketException&) {
        if (!WasTooLate()) throw;
        // Too late is a time-out like that of a server that sends nothing.
        KVL::ThrowSocketException(kSource, __LINE__, 10053);
    }
    if (n <= 0) KVL::ThrowSocketException(kSource, 142, 10053);
    return n;
}

int CSMTPClient::ReadReply() {
    m_strReply.Empty();
    m_nReplyCode = 0;
    m_reader.Next();
    {
        // The whole reply within the time-out: a server that sends a line now and then
        // must not hold the connection for ever.
        CPacedRead paced(*this, EPace::Line);
        do {
            int n = ReceiveReplyBytes(reinterpret_cast<char*>(m_buffer.GetData()), kBufferSize);
            m_reader.Feed(reinterpret_cast<const char*>(m_buffer.GetData()), n);
            if (m_nDebugLogging >= 2) KVL::GetLogger().Log(7, "S: %s", Trimmed(m_reader.GetLastLine()).GetBuffer());
        } while (!m_reader.IsComplete());
    }
    if (m_pWatch != nullptr) m_pWatch->Replied(CSendWatch::Now());
    m_strReply = m_reader.GetText();
    m_nReplyCode = m_reader.GetCode();
    m_lstTranscript.AddTail(m_reader.GetTranscript());
    if (m_reader.IsMalformed()) NoReply();
    if (m_nDebugLogging >= 1) KVL::GetLogger().Log(7, "S: %s", Trimmed(m_strReply).GetBuffer());
    return m_nReplyCode;
}

void CSMTPClient::NoReply() {
    // Text that is no reply: the server is not speaking SMTP, or no longer in step.
    m_lstTranscript.AddTail("the server's answer is no SMTP reply\r\n");
    ThrowSMTPTemporaryException(kSource, __LINE__, m_lstTranscript);
}

void CSMTPClient::Refuse(int line, bool fiveIsPermanentOnly) {
    // fiveIsPermanentOnly: 5xx is permanent and everything else temporary; otherwise 4xx is
    // temporary and everything else permanent.
    if (fiveIsPermanentOnly ? !Is5xx(m_nReplyCode) : Is4xx(m_nReplyCode))
        ThrowSMTPTemporaryException(kSource, line, m_lstTranscript);
    ThrowSMTPPermanentException(kSource, line, m_lstTranscript);
}

int CSMTPClient::Hello(const char* name) {
    KVL::CString helo(name ? name : "");
    if (helo.IsEmpty()) {
        KVL::CSocketEndPoint local = GetLocalEndPoint();
        if (local.GetAddress() == nullptr) KVL::ThrowSocketException(kSource, 178, 10047);
        helo = local.GetAddress()->GetHostName();
    }
    KVL::CString command;
    command.Format("EHLO %s\r\n", helo.GetBuffer());
    // What an earlier EHLO of this connection offered does not hold for this one.
    ForgetExtensions();
    Send(command);
    if (ReadReply() == 250) {
        CSMTPExtensions offered = CSMTPExtensions::Parse(m_strReply);
        m_bESMTP = 1;
        m_bStartTLS = offered.m_bStartTLS;
        m_bAuth = offered.m_bAuth;
        m_bAuthCramSha1 = offered.m_bAuthCramSha1;
        m_bAuthCramMd5 = offered.m_bAuthCramMd5;
        m_bAuthPlain = offered.m_bAuthPlain;
        m_bAuthLogin = offered.m_bAuthLogin;
        m_bSize = offered.m_bSize;
        m_b8BitMime = offered.m_b8BitMime;
        return 1;
    }
    PrintReply();
    command.Format("HELO %s\r\n", helo.GetBuffer());
    Send(command);
    if (ReadReply() == 250) return 1;
    // A refused HELO may pass with another host or later, whatever its code.
    ThrowSMTPTemporaryException(kSource, 205, m_lstTranscript);
}

bool CSMTPClient::StartTLS(const KVL::CProtocolRange& protocols) {
    Send("STARTTLS\r\n");
    ReadReply();
    PrintReply();
    if (m_nReplyCode != 220) Refuse(214, false);
    if (m_reader.AwaitsLineFeed()) {
        // The LF of the reply's CR LF is not here yet; the handshake must not take it for
        // its own, nor may anything else come before the handshake.
        CPacedRead paced(*this, EPace::Line);
        char next;
        int n = ReceiveReplyBytes(&next, 1);
        m_reader.Feed(&next, n);
        if (m_reader.IsMalformed()) {
            KVL::CString stray("<<< ");
            stray += next;
            stray += "\n";
            m_lstTranscript.AddTail(stray);
            NoReply();
        }
    }
    SetCertificate(nullptr);
    SetServer(false);
    SetProtocols(protocols);
    Negotiate(m_strHost);
    // Nothing learnt over the plain connection can be trusted now (RFC 3207 4.2): the
    // caller asks again with EHLO.
    ForgetExtensions();
    m_reader.Reset();
    Print("Connection to %s secured\n", m_strHost.GetBuffer());
    KVL::GetLogger().Notice("connection to %s secured", m_strHost.GetBuffer());
    return true;
}

int CSMTPClient::AuthCram(const char* command, bool sha1, const char* user, const char* password) {
    Send(command);
    ReadReply();
    if (m_nReplyCode != 334 && m_nReplyCode != 330) Refuse(232, true);
    // The challenge follows the code and its blank; the reply's "\n" is not part of it.
    KVL::CString challenge = Trimmed(m_strReply.GetLength() > 4 ? m_strReply.Mid(4).GetBuffer() : "");
    KVL::CString line =
        ComputeCramAnswerLine(sha1 ? CramMechanism::sha1 : CramMechanism::md5, challenge, user, password) + "\r\n";
    SendSecret(line, "****\r\n");
    ReadReply();
    if (m_nReplyCode == 235) {
        m_bAuthenticated = 1;
        return 1;
    }
    Refuse(251, true);
}

int CSMTPClient::AuthCramSha1(const char* user, const char* password) {
    return AuthCram("AUTH CRAM-SHA1\r\n", true, user, password);
}

int CSMTPClient::AuthCramMd5(const char* user, const char* password) {
    return AuthCram("AUTH CRAM-MD5\r\n", false, user, password);
}

int CSMTPClient::AuthPlain(const char* user, const char* password) {
    std::size_t userLength = std::strlen(user), passwordLength = std::strlen(password);
    CByteArray raw, encoded;
    raw.Add(0);
    raw.Append(reinterpret_cast<const std::uint8_t*>(user), static_cast<int>(userLength));
    raw.Add(0);
    raw.Append(reinterpret_cast<const std::uint8_t*>(password), static_cast<int>(passwordLength));
    Base64EncodeBuffer(raw.GetData(), raw.GetSize(), encoded, true);
    KVL::CString line = KVL::CString("AUTH PLAIN ") +
                        KVL::CString(reinterpret_cast<const char*>(encoded.GetData()),
                                     static_cast<unsigned>(encoded.GetSize())) +
                        "\r\n";
    // The credentials never stay in memory longer than the command.
    std::memset(raw.GetData(), 0, static_cast<std::size_t>(raw.GetSize()));
    SendSecret(line, "AUTH PLAIN ****\r\n");
    ReadReply();
    if (m_nReplyCode == 235) {
        m_bAuthenticated = 1;
        return 1;
    }
    Refuse(282, true);
}

int CSMTPClient::AuthLogin(const char* user, const char* password) {
    Send("AUTH LOGIN\r\n");
    ReadReply();
    if (m_nReplyCode != 334 && m_nReplyCode != 330) Refuse(289, true);
    SendSecret(Base64Encode(user) + "\r\n", "****\r\n");
    ReadReply();
    if (m_nReplyCode != 334 && m_nReplyCode != 330) Refuse(292, true);
    SendSecret(Base64Encode(password) + "\r\n", "****\r\n");
    ReadReply();
    if (m_nReplyCode == 235) {
        m_bAuthenticated = 1;
        return 1;
    }
    Refuse(298, true);
}

KVL::CString CSMTPClient::XText(const char* text) {
    KVL::CString out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= '!' && *p <= '~' && *p != '+' && *p != '=') {
            out += static_cast<char>(*p);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "+%02x", *p);
            out += hex;
        }
    }
    return out;
}

int CSMTPClient::MailFrom(const char* sender, const char* authSender, int size, bool eightBit) {
    m_lstTranscript.RemoveAll();
    KVL::CString sizeText, authText, command;
    if (m_bSize && size > 0) sizeText.Format(" SIZE=%d", size);
    if (m_b8BitMime && eightBit) sizeText += " BODY=8BITMIME";
    if (m_bAuth && !m_bAuthenticated && authSender && *authSender)
        authText = KVL::CString(" AUTH=") + XText(authSender);
    command.Format("MAIL From:<%s>%s%s\r\n", sender ? sender : "", sizeText.GetBuffer(), authText.GetBuffer());
    Send(command);
    if (ReadReply() == 250) return 1;
    Refuse(326, false);
}

int CSMTPClient::RcptTo(const char* recipient) {
    KVL::CString command;
    command.Format("RCPT To:<%s>\r\n", recipient ? recipient : "");
    Send(command);
    int code = ReadReply();
    if (code == 250 || code == 251) return 1;
    Refuse(336, false);
}

int CSMTPClient::Data(const char* data, std::size_t size) {
    return SendData([&](IByteSink& sink) { sink.Put(data, size); });
}

int CSMTPClient::Data(const CMailText& text) {
    return SendData([&](IByteSink& sink) { text.Write(sink); });
}

int CSMTPClient::SendData(const std::function<void(IByteSink&)>& write) {
    Send("DATA\r\n");
    ReadReply();
    PrintReply();
    if (m_nReplyCode != 354) Refuse(343, false);
    // A try cut short for other mail stops here, before the server has anything to take.
    if (m_pWatch != nullptr && !m_pWatch->EnterData()) KVL::ThrowSocketException(kSource, __LINE__, 10053);
    std::optional<CAnswerAwaited> awaited;
    {
        // A server that takes the mail in a little at a time must not hold the connection
        // for ever.
        CPacedWrite paced(*this);
        if (m_pEndOfDataGuard == nullptr) {
            SendGathered(*this, write);
        } else {
            CSocketSink socket(*this);
            CBlockSink block(socket);
            CHoldBackSink holding(block);
            write(holding);
            block.Flush();
            // Once the guard lets the end go, nothing may stop it on the way: it goes in one
            // short send into room already there, at once.
            WaitForRoom();
            if (!m_pEndOfDataGuard->Pass()) KVL::ThrowSocketException(kSource, __LINE__, 10004);
            awaited.emplace(*m_pEndOfDataGuard);
            SetNoDelay(true);
            socket.Put(holding.Held().data(), holding.Held().size());
        }
    }
    if (m_pWatch != nullptr) m_pWatch->Asked(CSendWatch::Now());
    if (ReadReply() == 250) return 1;
    Refuse(350, false);
}

void CSMTPClient::Quit() {
    Send("QUIT\r\n");
    try {
        ReadReply();
    } catch (const CSMTPException&) {
        // Whatever it says to QUIT, the dialogue ends here.
    }
    PrintReply();
    Shutdown(SHUT_WR);
    Close();
}
