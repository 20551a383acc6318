// The SMTP session: admission of the client, the banner, the command loop with its error
// limits, and the end of the connection.
#include "dranmoor/SMTPSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "common/MailFilter.h"
#include "dranmoor/HeloName.h"
#include "dranmoor/SMTPCommand.h"
#include "dranmoor/SMTPService.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

constexpr const char* kSource = "Dranmoor/SMTPSession";

}  // namespace

// Settings are read once, when the session is constructed, so a configuration change affects only
// sessions that start after it. The socket timeout is the clamped TimeOut, between 60 and 1200
// seconds.
CSMTPSession::CSMTPSession(CServerSocket* socket, CSMTPService* service)
    : CConnectionThread(socket, service), m_timeStart(static_cast<std::int64_t>(std::time(nullptr))) {
    m_settings.Read(KVL::GetConfig());
    m_nDebugLogging = m_settings.nDebugLogging;
    m_pSocket->SetTimeout(m_settings.nTimeOut);
    m_pSocket->SetSecretCommands(kSMTPSecretCommands, kSMTPSecretCommandCount);
}

// The cast relies on the constructor having been given a CSMTPService; m_pService holds it only as
// the base type.
CSMTPService& CSMTPSession::GetSMTPService() const { return *static_cast<CSMTPService*>(m_pService); }

// Replies and state

void CSMTPSession::Delay(int milliseconds) {
    // The multiplication is done in useconds_t, so Error.Delay's default of 3000 becomes 3,000,000
    // microseconds.
    if (milliseconds > 0) ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

// Connection-level state is kept: the HELO name, authentication and the error and mail counters.
// Only the open transaction is dropped.
void CSMTPSession::Reset() {
    m_nMailSize = 0;
    m_nBadRcptCount = 0;
    m_bQuarantineMail = false;
    m_strMailFrom.Empty();
    m_lstRcptTo.RemoveAll();
    m_setRcptTo.clear();
    // A session that was never greeted stays Connected instead of being promoted to Greeted.
    // Otherwise an open transaction falls back to Greeted.
    if (m_nState != ESMTPState::Connected) m_nState = ESMTPState::Greeted;
}

void CSMTPSession::ForgetAfterTLS() {
    // Nothing the client said in clear may count in the protected session: its name,
    // its transaction and a login made before the handshake.
    Reset();
    m_strHelo.Empty();
    m_bExtended = false;
    // This is set after Reset, which would have left a greeted session at Greeted; the client must
    // greet again over the protected channel.
    m_nState = ESMTPState::Connected;
    m_bAuthenticated = false;
    m_strAuthUser.Empty();
    m_strAuthSender.Empty();
}

void CSMTPSession::AppendReason(KVL::CString& text, const char* reason) {
    if (reason == nullptr) return;
    // Reasons are joined with CRLF and a tab, the folded header form: "a" then "b" gives
    // "a\r\n\tb". A null reason adds nothing.
    if (!text.IsEmpty()) text += "\r\n\t";
    text += reason;
}

// A secure socket alone is not enough; its TLS session must also be up.
bool CSMTPSession::IsSecured() const { return m_pSocket->IsSecure() && m_pSocket->IsSessionUp(); }

KVL::CString CSMTPSession::GetServerName() {
    // Without a local address the name is empty, and the banner then carries an empty server name.
    return m_localEndPoint.m_pAddress ? m_localEndPoint.m_pAddress->GetHostName() : KVL::CString();
}

bool CSMTPSession::IsLocalLoopback() const {
    return m_localEndPoint.m_pAddress != nullptr && m_localEndPoint.m_pAddress->IsLoopback();
}

bool CSMTPSession::IsClientLoopback() const {
    return m_peerEndPoint.m_pAddress != nullptr && m_peerEndPoint.m_pAddress->IsLoopback();
}

KVL::CString CSMTPSession::GetHeloForHeader() const { return HeloNameForHeader(m_strHelo); }

bool CSMTPSession::ReceiveLine(KVL::CString& line, bool secret) {
    EReceiveResult result = EReceiveResult::Ok;
    // The receive result is not examined here; any failure simply returns false to the calling
    // command.
    if (!m_pSocket->ReceiveCommand(line, &result, secret)) return false;
    // Secret lines, such as AUTH exchanges, are logged as a fixed placeholder instead of their
    // text.
    if (m_nDebugLogging > 0) KVL::GetLogger().Log(7, "C: %s", secret ? kCensoredLine : line.GetBuffer());
    return true;
}

// Admission

void CSMTPSession::RefuseConnection(const char* reply) {
    // The delay comes before the reply, so a refused client waits Error.Delay (default 3000 ms)
    // before it sees the 553.
    Delay(m_settings.nErrorDelay);
    Reply(reply);
    CountHardError();
}

void CSMTPSession::Quarantine(const char* format) {
    // Every format passed here takes host, address and port in that order, as "%s [%s]:%d".
    KVL::GetLogger().Warning(format, GetClientHostName().GetBuffer(), GetClientAddress().GetBuffer(), GetClientPort());
    // Unlike a refusal, the session goes on to the banner with the mark set.
    m_bQuarantine = true;
}

bool CSMTPSession::CheckConnection() {
    CSMTPService& service = GetSMTPService();
    KVL::CConfigFile& config = KVL::GetConfig();
    // Admission requires a known peer address; it is dereferenced here and again in
    // CheckConnectionLists.
    KVL::IIPAddress& address = *m_peerEndPoint.m_pAddress;
    KVL::CString host = GetClientHostName();
    KVL::CString text = GetClientAddress();
    int port = GetClientPort();
    // With Quarantine set, each refusal below becomes a logged mark that still admits the client.
    // The exception is early chatter, which reads its own keys.
    bool quarantine = config.GetInt("Quarantine", 0) != 0;

    // A trusted client skips every check below and goes straight to the banner. A relay client
    // still passes the allow, deny, blocklist and reverse-lookup checks, but skips the DNS lists
    // and the early-chatter test.
    m_bTrusted = service.m_aclTrusted.Contains(address);
    m_bRelay = service.m_aclRelay.Contains(address);
    if (!m_bTrusted) {
        // The order is: allow list, deny list, blocklist file, DNS lists, reverse lookup, early
        // chatter. Under quarantine each step logs and continues, so one client can collect
        // several warnings.
        if (!service.m_aclAllow.Contains(address)) {
            if (quarantine) {
                Quarantine("*SPAM* connection from %s [%s]:%d quarantined, not in AllowAccess");
            } else {
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed, not in AllowAccess",
                                         host.GetBuffer(), text.GetBuffer(), port);
                RefuseConnection("553 5.3.0 sorry, you have no access\r\n");
                return false;
            }
        }
        if (service.m_aclDeny.Contains(address)) {
            if (quarantine) {
                Quarantine("*SPAM* connection from %s [%s]:%d quarantined, by DenyConnect");
            } else {
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed, by DenyConnect",
                                         host.GetBuffer(), text.GetBuffer(), port);
                RefuseConnection("553 5.3.0 sorry, you have no access: IP-address or -range explicity denied\r\n");
                return false;
            }
        }
        // Both the host name and the textual address are matched, so an entry may name either; a
        // negative result means no match.
        if (MatchBlocklist(host) >= 0 || MatchBlocklist(text) >= 0) {
            if (quarantine) {
                Quarantine("*SPAM* connection from %s [%s]:%d quarantined by blocklist-file");
            } else {
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed by blocklist-file",
                                         host.GetBuffer(), text.GetBuffer(), port);
                RefuseConnection("553 5.3.0 sorry, you have no access: FQDN or IP-address explicitly blocked\r\n");
                return false;
            }
        }
        // A false result means the lists already refused the client and replied, so admission just
        // stops.
        if (!m_bRelay && !CheckConnectionLists()) return false;
        // A failed reverse lookup leaves the host name as the bracketed address, which "[*]"
        // matches.
        if (config.GetInt("Connect.Lookup.Require", 0) && KVL::MatchWildcard(host, "[*]")) {
            if (quarantine) {
                Quarantine("*SPAM* connection from %s [%s]:%d quarantined: reverse lookup failed");
            } else {
                KVL::GetLogger().Warning("*SPAM* connection from %s [%s]:%d not allowed: reverse lookup failed",
                                         host.GetBuffer(), text.GetBuffer(), port);
                RefuseConnection("553 5.3.0 sorry, please configure reverse lookup\r\n");
                return false;
            }
        }
        // Input already buffered, or readable on a zero-wait poll before the banner is sent, means
        // the client spoke first.
        if (!m_bRelay && config.GetInt("EarlyChatterFilter", 0) &&
            (m_pSocket->HasPendingInput() || m_pSocket->IsReadable(0))) {
            // Each lookup reads the specific key, with the general Quarantine or Score key as
            // fallback. Quarantine takes precedence over score, and the client is refused only
            // when both are off.
            if (config.GetInt("Quarantine.EarlyChatter", "Quarantine", 0)) {
                Quarantine("*SPAM* connection from %s [%s]:%d quarantined: talked to me before receiving my banner");
            } else if (config.GetInt("Score.EarlyChatter", "Score", 0)) {
                AddScore("talked to me before receiving my banner");
            } else {
                // This refusal is temporary (421) and skips Error.Delay, unlike the 553 refusals
                // above.
                Reply("421 4.3.0 don't talk before receiving my banner\r\n");
                CountTempError();
                KVL::GetLogger().Warning(
                    "*SPAM* connection from %s [%s]:%d not allowed: talked to me before receiving my banner",
                    host.GetBuffer(), text.GetBuffer(), port);
                return false;
            }
        }
    }

    KVL::CString custom = config.GetString("Banner.Custom", "");
    KVL::CString server = GetServerName();
    // Without Banner.Custom the banner is one line: "220 <server> <product> 5.00.6003.1". With it,
    // the banner becomes a two-line reply whose final "220 " line carries the custom text.
    if (custom.IsEmpty())
        ReplyFormat("220 %s %s " SMTP_VERSION_FORMAT "\r\n", server.GetBuffer(), kSMTPProduct, SMTP_VERSION_ARGS);
    else
        ReplyFormat("220-%s %s " SMTP_VERSION_FORMAT "\r\n220 %s\r\n", server.GetBuffer(), kSMTPProduct,
                    SMTP_VERSION_ARGS, custom.GetBuffer());
    return true;
}

// Command loop

void CSMTPSession::Dispatch(const KVL::CString& line) {
    if (m_nDebugLogging > 0) KVL::GetLogger().Log(7, "C: %s", MaskCommandLine(line).GetBuffer());
    CSMTPCommandLine parsed = CSMTPCommandLine::Parse(line);
    // A blank line yields no verb and counts as a hard error.
    if (parsed.strVerb.IsEmpty()) {
        Reply("502 5.5.2 no command specified\r\n");
        CountHardError();
        return;
    }
    const SSMTPCommandEntry* entry = FindSMTPCommand(parsed.strVerb);
    if (entry == nullptr) {
        // A verb that runs into its arguments with a tab ("AUTH<TAB>PLAIN ...") must not
        // echo them.
        ReplyFormat("500 5.5.1 command \"%s\" not recognized\r\n", MaskCommandLine(parsed.strVerb).GetBuffer());
        CountHardError();
        return;
    }
    // An entry without a factory is a recognised verb that is always refused; its refusal text is
    // a format that receives the verb.
    if (entry->pfnCreate == nullptr) {
        ReplyFormat(entry->pszRefusal, parsed.strVerb.GetBuffer());
        CountHardError();
        return;
    }
    // The command object lives for this one line only; whatever must outlast it is kept in the
    // session's fields.
    std::unique_ptr<CSMTPCommand> command = entry->pfnCreate(*this, parsed);
    // Commands count their own errors through CountHardError and CountTempError; the loop checks
    // the limits after this returns.
    command->Execute();
}

bool CSMTPSession::CheckLimits() {
    // A limit of 0 disables its check. With Rcpt.To.Unknown.Limit 3 and no disconnect, every line
    // from the third bad recipient on is delayed, until Reset clears the count.
    if (m_settings.nBadRcptLimit != 0 && m_nBadRcptCount >= m_settings.nBadRcptLimit) {
        if (m_settings.bBadRcptDisconnect) {
            Reply("452 4.5.3 requested action aborted: too many bad recipients\r\n");
            m_bContinue = false;
            return false;
        }
        Delay(m_settings.nBadRcptDelay);
    }
    // There are three independent limits: temporary errors, hard errors and their sum. For
    // example, Error.Limit 5 with 3 hard and 2 temporary errors ends the session even when both
    // separate limits are higher.
    bool reached = (m_settings.nErrorLimitTemp != 0 && m_nTempErrors >= m_settings.nErrorLimitTemp) ||
                   (m_settings.nErrorLimitHard != 0 && m_nHardErrors >= m_settings.nErrorLimitHard) ||
                   (m_settings.nErrorLimit != 0 && m_nHardErrors + m_nTempErrors >= m_settings.nErrorLimit);
    if (reached) {
        Reply("452 4.5.3 requested mail action aborted: too many errors\r\n");
        m_bContinue = false;
        return false;
    }
    return true;
}

void CSMTPSession::CommandLoop() {
    // m_bContinue is cleared by EndSession or CheckLimits; receive failures leave the loop through
    // the breaks below.
    while (m_bContinue) {
        KVL::CString line;
        EReceiveResult result = EReceiveResult::Ok;
        if (!m_pSocket->ReceiveCommand(line, &result)) {
            if (result == EReceiveResult::LineTooLong) {
                // The rest of the line is still unread, so the session cannot go on in step.
                Reply("500 5.5.2 line too long\r\n");
                break;
            }
            // Any other failure, such as a closed connection, ends the loop without a reply.
            if (result != EReceiveResult::BadByte) break;
            // The line is dropped whole: nothing of it is executed.
            if (m_nDebugLogging > 0) KVL::GetLogger().Log(7, "C: (line with a NUL or a bare CR)");
            Reply("500 5.5.2 syntax error, NUL or bare CR in command line\r\n");
            CountHardError();
        } else {
            Dispatch(line);
        }
        // Limits are checked after every line, refused ones included, so bad-byte lines count
        // toward the hard-error limits.
        if (!CheckLimits()) break;
    }
}

void CSMTPSession::EndConnection(bool both) {
    try {
        // An admitted session shuts only the sending side (SHUT_WR) before the close; a refused
        // one shuts both directions.
        m_pSocket->Shutdown(both ? SHUT_RDWR : SHUT_WR);
    } catch (const KVL::CException&) {
        // The client may be gone already; the close below still frees the connection.
    }
    try {
        m_pSocket->Close();
    } catch (const KVL::CException&) {
    }
}

void CSMTPSession::RunSession() {
    // Whatever way the session ends, what greylisting learnt of it is kept.
    struct SRecordAtEnd {
        CSMTPSession& session;
        ~SRecordAtEnd() { session.RecordGreylistAtEnd(); }
    } recordAtEnd{*this};
    // This stays false when CheckConnection refused the client, which selects the two-way shutdown
    // in EndConnection.
    bool admitted = false;
    try {
        admitted = CheckConnection();
        if (admitted) CommandLoop();
    } catch (const KVL::CException& e) {
        // A service stop woke the receive: the frame sends the shutdown reply.
        if (IsStopRequested()) return;
        KVL::CString host = GetClientHostName();
        KVL::CString address = GetClientAddress();
        int port = GetClientPort();
        // Socket, security and out-of-memory failures only close the socket. File errors and any
        // other exception go through Shutdown, which first sends the service's 421 reply.
        bool closeOnly = true;
        if (auto* s = dynamic_cast<const KVL::CSocketException*>(&e)) {
            if (m_nDebugLogging >= 1)
                KVL::GetLogger().Error("socket error at %s line %d while talking to %s [%s]:%d: %s caught at %s line %d",
                                       e.GetFile(), e.GetLine(), host.GetBuffer(), address.GetBuffer(), port,
                                       KVL::CSocketException::Message(s->GetError()), kSource, __LINE__);
            if (s->GetError() == 10060) {
                // A command line or mail data that did not arrive in time (a slow or a
                // silent client): the client is told before the connection ends.
                KVL::GetLogger().Error("connection from [%s]:%d timed out", address.GetBuffer(), port);
                SendShutdownReply("421 4.4.2 timeout exceeded, closing connection\r\n", true);
                // The timeout counts as a temporary error even though the session ends here.
                CountTempError();
            } else if (s->GetError() == 10053)
                KVL::GetLogger().Error("connection from [%s]:%d aborted due to timeout or other failure",
                                       address.GetBuffer(), port);
            else if (s->GetError() == 10054)
                KVL::GetLogger().Error("connection from [%s]:%d reset by the remote side", address.GetBuffer(), port);
            else
                KVL::GetLogger().Error("connection from [%s]:%d failed: %s (%d)", address.GetBuffer(), port,
                                       KVL::CSocketException::Message(s->GetError()), s->GetError());
        } else if (auto* t = dynamic_cast<const KVL::CSecurityException*>(&e)) {
            char text[1024];
            // Format writes into the fixed 1024-byte buffer; the same text is used in both log
            // lines below.
            e.Format(text, sizeof text);
            if (m_nDebugLogging >= 1)
                KVL::GetLogger().Error("security exception at %s line %d while talking to %s [%s]:%d: %s caught at %s line %d",
                                       e.GetFile(), e.GetLine(), host.GetBuffer(), address.GetBuffer(), port, text,
                                       kSource, __LINE__);
            KVL::GetLogger().Error("connection from [%s]:%d failed: %s (0x%08X)", address.GetBuffer(), port, text,
                                   static_cast<unsigned>(t->GetStatus()));
        } else if (dynamic_cast<const KVL::COutOfMemoryException*>(&e)) {
            KVL::GetLogger().Error("out of memory exception at %s line %d while talking to %s [%s]:%d caught at %s line %d",
                                   e.GetFile(), e.GetLine(), host.GetBuffer(), address.GetBuffer(), port, kSource,
                                   __LINE__);
        } else if (auto* f = dynamic_cast<const KVL::CFileException*>(&e)) {
            KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s line %d caught at %s line %d", e.GetName(),
                                   f->DescribeError().c_str(), f->GetLibError(), e.GetFile(), e.GetLine(), kSource, __LINE__);
            closeOnly = false;
        } else {
            char text[1024];
            e.Format(text, sizeof text);
            KVL::GetLogger().Error("%s", text);
            closeOnly = false;
        }
        if (closeOnly) {
            try {
                m_pSocket->Close();
            } catch (const KVL::CException&) {
            }
        } else {
            // Shutdown sends "421 4.3.2 service is shut down" and then lets the base class end the
            // connection.
            Shutdown();
        }
        return;
    }
    // A stop that arrived while the loop ran leaves the closing to the frame, as in the catch
    // above.
    if (IsStopRequested()) return;
    EndConnection(!admitted);
}

void CSMTPSession::Shutdown() {
    // The reply must go out before the base Shutdown ends the connection; the temporary error is
    // counted first.
    SendShutdownReply("421 4.3.2 service is shut down\r\n", false);
    CountTempError();
    CConnectionThread::Shutdown();
}
