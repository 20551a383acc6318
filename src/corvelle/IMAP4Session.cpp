// The IMAP4 session: greeting, command loop, protocol log, and the session state the
// commands read and change.
#include "corvelle/IMAP4Session.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "common/SecretLine.h"
#include "common/SocketSink.h"
#include "corvelle/IMAP4Account.h"
#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Service.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

// LOGIN shows its user name, AUTHENTICATE its mechanism; the rest is masked.
const SSecretCommand kIMAP4SecretCommands[] = {{"LOGIN", 1}, {"AUTHENTICATE", 1}};
// The entry count passed with the array to MaskSecretLine.
constexpr int kIMAP4SecretCommandCount = sizeof kIMAP4SecretCommands / sizeof kIMAP4SecretCommands[0];

// Clamps the configured TimeOut into 1800..3600: 600 gives 1800, 7200 gives 3600, and 2400 stays
// 2400.
int SessionTimeout() {
    int seconds = KVL::GetConfig().GetInt("TimeOut", 1800);
    if (seconds <= 1800) return 1800;
    if (seconds >= 3600) return 3600;
    return seconds;
}

// The connection as the command reader sees it.
class CSocketCommandSource : public IIMAP4CommandSource {
public:
    explicit CSocketCommandSource(CIMAP4Session& session) : m_session(session) {}
    // ReceiveLine fills text with the line it kept and dropped with the bytes it refused; both are
    // copied into std::string for the command reader.
    EReceiveResult ReadLine(std::string& line, int maxLength, std::string& end) override {
        KVL::CString text, dropped;
        EReceiveResult result = m_session.GetSocket()->ReceiveLine(text, maxLength, &dropped);
        line.assign(text.GetBuffer(), text.GetLength());
        end.assign(dropped.GetBuffer(), dropped.GetLength());
        return result;
    }
    bool ReadLiteral(std::size_t count, std::string& data) override {
        KVL::CArray<std::uint8_t> bytes;
        // Appends instead of replacing, so consecutive literals accumulate in the caller's string.
        if (!m_session.GetSocket()->ReceiveChunk(bytes, static_cast<int>(count))) return false;
        data.append(reinterpret_cast<const char*>(bytes.GetData()), static_cast<std::size_t>(bytes.GetSize()));
        return true;
    }
    bool SkipLiteral(std::size_t count) override {
        // The literal's bytes are consumed from the socket and discarded.
        return m_session.GetSocket()->SkipBytes(static_cast<std::int64_t>(count));
    }
    void SendContinuation() override { m_session.Reply("+ go ahead\r\n"); }

private:
    CIMAP4Session& m_session;
};

}  // namespace

// The failed-login delay is read once per session. The socket timeout is set before RunSession
// sends the greeting.
CIMAP4Session::CIMAP4Session(CServerSocket* socket, CServerService* service)
    : CConnectionThread(socket, service),
      m_nAuthErrorDelay(KVL::GetConfig().GetInt("Auth.Error.Delay", 3000)) {
    m_pSocket->SetTimeout(SessionTimeout());
}

CIMAP4Session::~CIMAP4Session() {
    if (m_nDebugLogging > 1) KVL::GetLogger().Log(7, "CIMAP4Session::~CIMAP4Session in %s:%d", "IMAP4Session", __LINE__);
    CloseView();
    ReleaseAccount();
}

CIMAP4Service& CIMAP4Session::GetIMAP4Service() { return *static_cast<CIMAP4Service*>(m_pService); }

KVL::CString CIMAP4Session::GetLocalHostName() const {
    return m_localEndPoint.m_pAddress ? m_localEndPoint.m_pAddress->GetHostName() : KVL::CString();
}

// Logout is checked first. Being authenticated needs both the flag and an account, so once
// ReleaseAccount clears m_pAccount the state reads NotAuthenticated, even though m_bAuthenticated
// stays set.
EIMAP4State CIMAP4Session::GetState() const {
    if (!m_bContinue || m_bLoggedOut) return EIMAP4State::Logout;
    if (!m_bAuthenticated || m_pAccount == nullptr) return EIMAP4State::NotAuthenticated;
    return m_pView ? EIMAP4State::Selected : EIMAP4State::Authenticated;
}

// Takes the same lock as ReleaseAccount, so a Shutdown or Cancel on the service's thread sees
// either no account or both fields set.
void CIMAP4Session::SetLoggedIn(CIMAP4Account* account) {
    KVL::CAutoLock lock(m_lock);
    m_pAccount = account;
    m_bAuthenticated = true;
}

// The new view is stored before the old one is deleted. SetView(nullptr) therefore acts like
// CloseView, with a debug line added.
void CIMAP4Session::SetView(CIMAP4MailboxWrapper* view) {
    CIMAP4MailboxWrapper* old = m_pView;
    m_pView = view;
    if (old && m_nDebugLogging >= 2) KVL::GetLogger().Log(7, "CIMAP4Session::OnSelect in %s:%d", "IMAP4Session", __LINE__);
    delete old;
}

// The pointer is cleared before the delete; a second call deletes null and does nothing.
void CIMAP4Session::CloseView() {
    CIMAP4MailboxWrapper* old = m_pView;
    m_pView = nullptr;
    delete old;
}

// The null check makes every call after the first a no-op. RunSession, the destructor, Shutdown
// and Cancel can all call it.
void CIMAP4Session::ReleaseAccount() {
    KVL::CAutoLock lock(m_lock);
    if (m_pAccount == nullptr) return;
    // The view holds the account's mailbox: it goes first.
    CloseView();
    m_pAccount->Release();
    m_pAccount = nullptr;
}

// Both flags are set, so GetState reads Logout and the loop in RunSession stops.
void CIMAP4Session::End() {
    m_bLoggedOut = true;
    m_bContinue = false;
}

bool CIMAP4Session::IsUnderTLS() const { return m_pSocket->IsSessionUp(); }

void CIMAP4Session::StartTLS(const char* certificate) { m_pSocket->StartTLS(certificate); }

// Mechanisms are listed in kMechanisms order, skipping those not offered. With only PLAIN and
// LOGIN offered, before TLS, this gives "IMAP4rev1 AUTH=PLAIN AUTH=LOGIN SASL-IR CHILDREN IDLE
// NAMESPACE QUOTA STARTTLS UIDPLUS". STARTTLS appears only with a certificate and outside TLS.
KVL::CString CIMAP4Session::GetCapabilities() {
    KVL::CString text("IMAP4rev1");
    CIMAP4Service& service = GetIMAP4Service();
    for (const char* mechanism : CIMAP4Service::kMechanisms) {
        if (!service.IsAuthMethodOffered(mechanism)) continue;
        text += " AUTH=";
        text += mechanism;
    }
    text += " SASL-IR CHILDREN IDLE NAMESPACE QUOTA";
    if (service.HasCertificate() && !IsUnderTLS()) text += " STARTTLS";
    text += " UIDPLUS";
    return text;
}

// The changes live in a local, so on a false return they are dropped unformatted. Without a view,
// only the account check is made and nothing is appended.
bool CIMAP4Session::AppendUpdates(std::string& out, bool allowExpunge) {
    CIMAP4ViewChanges changes;
    if (m_pView != nullptr) m_pView->Synchronize(allowExpunge, changes);
    if (m_pAccount != nullptr && !m_pAccount->IsCurrent()) return false;
    changes.Format(out);
    return true;
}

void CIMAP4Session::LogSent(const std::string& data) const {
    if (m_nDebugLogging <= 0) return;
    // The first line only: literal data of mails does not belong in the log.
    std::size_t end = data.find("\r\n");
    // Without a CRLF, at most 200 bytes are logged. For "A1 OK done\r\n" the CRLF sits at 10, and
    // 10+2 equals the size, so no " ..." is added.
    std::string first = data.substr(0, end == std::string::npos ? std::min<std::size_t>(data.size(), 200) : end);
    KVL::CString shown = KVL::EscapeLogText(first.c_str());
    KVL::GetLogger().Log(7, "S: %s%s", shown.GetBuffer(), end != std::string::npos && end + 2 < data.size() ? " ..." : "");
}

void CIMAP4Session::SendData(const std::string& data) {
    LogSent(data);
    m_pSocket->Send(data.data(), static_cast<int>(data.size()));
}

void CIMAP4Session::SendPieces(const std::string& head, const std::function<void(IByteSink&)>& write) {
    LogSent(head);
    // The paced write spans the whole gathered send. Putting head first makes it go out with the
    // first piece that write produces.
    CPacedSocket::CPacedWrite paced(*m_pSocket);
    SendGathered(*m_pSocket, [&](IByteSink& out) {
        out.Put(head.data(), head.size());
        write(out);
    });
}

CIMAP4Session::ELine CIMAP4Session::ReadLine(KVL::CString& line, bool shown) {
    CSocketCommandSource source(*this);
    std::string text, end;
    EReceiveResult result = source.ReadLine(text, kIMAP4MaxLine, end);
    // Only a closed or out-of-step connection ends the session; over-long or bad-byte lines
    // continue as empty answers.
    if (result == EReceiveResult::Closed || result == EReceiveResult::OutOfStep) return ELine::Closed;
    // A kept line becomes the text searched for a literal announcement. For a refused line, end
    // keeps the dropped bytes, so a literal announced in them is still found and skipped.
    if (result == EReceiveResult::Ok) end = text;
    else text.clear();  // a line that was refused counts as an empty answer
    line = KVL::CString(text.data(), static_cast<unsigned>(text.size()));
    if (m_nDebugLogging > 0) {
        if (shown) KVL::GetLogger().Log(7, "C: %s", KVL::EscapeLogText(line).GetBuffer());
        else KVL::GetLogger().Log(7, "C: *** censored password data ***");
    }
    std::size_t count, at;
    bool nonSync;
    // Only whether a literal was announced matters here; SkipCommandRest reads and drops it with
    // the rest of the command.
    if (!FindLiteralAnnouncement(end, count, nonSync, at)) return ELine::Ok;
    return SkipCommandRest(source, end) ? ELine::Literal : ELine::Closed;
}

void CIMAP4Session::WaitAfterFailedLogin() { WaitAfterLastLine(m_nAuthErrorDelay); }

void CIMAP4Session::RunSession() {
    try {
        KVL::CString capabilities = GetCapabilities();
        // The greeting carries the capabilities, so a client need not ask for them before logging
        // in.
        ReplyFormat("* OK [CAPABILITY %s] %s %s %d.%02d.%04d.%d%s\r\n", capabilities.GetBuffer(),
                    GetLocalHostName().GetBuffer(), "Tolvane IMAP4 server", 5, 0, 6003, 1, "");
        CSocketCommandSource source(*this);
        CIMAP4CommandText command;
        while (m_bContinue && !m_bLoggedOut) {
            EIMAP4ReadResult result = ReadIMAP4Command(source, command);
            if (result == EIMAP4ReadResult::Closed) break;
            // The tag is taken from whatever text was read, so each BAD reply below carries the
            // client's tag even for a refused line.
            std::string tag = ExtractTag(command.text);
            switch (result) {
            case EIMAP4ReadResult::LineTooLong:
                KVL::GetLogger().Warning("connection from [%s]:%d: command line longer than %d bytes refused",
                                         GetPeerAddressText().GetBuffer(), GetPeerPort(), kIMAP4MaxLine);
                ReplyFormat("%s BAD command line too long\r\n", tag.c_str());
                continue;
            case EIMAP4ReadResult::LiteralTooLarge:
                ReplyFormat("%s BAD literal too large\r\n", tag.c_str());
                continue;
            case EIMAP4ReadResult::BadByte:
                ReplyFormat("%s BAD NUL or bare CR in command line\r\n", tag.c_str());
                continue;
            default:
                break;
            }
            RunCommand(command);
        }
    } catch (const KVL::CSocketException& e) {
        // A socket, security or out-of-memory exception ends the session after it is logged; the
        // cleanup below still runs.
        LogSocketFailure(e, m_nDebugLogging > 0);
    } catch (const KVL::CSecurityException& e) {
        LogSecurityFailure(e);
    } catch (const KVL::COutOfMemoryException&) {
        LogMemoryFailure();
    }
    // The view goes before the account. The destructor repeats both calls, and they then do
    // nothing.
    CloseView();
    ReleaseAccount();
}

void CIMAP4Session::RunCommand(const CIMAP4CommandText& command) {
    // The pending message is reset for each command, so HasPendingMessage describes only the line
    // being run.
    m_message.Reset(command);
    RunTokens(command);
    // A command that refused the message, or failed while taking it, leaves the rest here.
    FinishPendingMessage();
}

void CIMAP4Session::BeginPendingMessage() {
    if (!m_message.IsPending()) return;
    m_message.Begin();
    // A non-synchronizing literal is already on its way, so the continuation is sent only for a
    // synchronizing one.
    if (!m_message.IsNonSync()) Reply("+ Ready for literal data\r\n");
}

int CIMAP4Session::ReadPendingMessage(char* buffer, int length) {
    CSocketCommandSource source(*this);
    std::string piece;
    // Returns 0 for a non-positive length, a failed read, or an empty piece; callers treat 0 as a
    // closed connection.
    if (length <= 0 || !m_message.Read(source, static_cast<std::size_t>(length), piece) || piece.empty()) return 0;
    std::memcpy(buffer, piece.data(), piece.size());
    return static_cast<int>(piece.size());
}

CIMAP4PendingMessage::EEnd CIMAP4Session::FinishPendingMessage() {
    CSocketCommandSource source(*this);
    CIMAP4PendingMessage::EEnd end = m_message.Finish(source);
    // A closed connection during the drain stops the command loop through End.
    if (end == CIMAP4PendingMessage::EEnd::Closed) End();
    return end;
}

void CIMAP4Session::RunTokens(const CIMAP4CommandText& command) {
    std::vector<CIMAP4Token> tokens;
    std::string error;
    std::string tag = ExtractTag(command.text);
    bool parsed = TokenizeCommand(command, tokens, error);
    LogCommand(command);
    // This check comes before the parse result, so "* NOOP" or a lone "A1" gets "missing tag or
    // command" even when tokenizing also failed. LogCommand has already logged the line.
    if (tag == "*" || tokens.size() < 2 || tokens[0].kind != EIMAP4TokenKind::Atom) {
        ReplyFormat("%s BAD missing tag or command\r\n", tag.c_str());
        return;
    }
    if (!parsed) {
        ReplyFormat("%s BAD %s\r\n", tag.c_str(), error.c_str());
        return;
    }
    CIMAP4Command::Dispatch(*this, tag, tokens);
}

void CIMAP4Session::LogCommand(const CIMAP4CommandText& command) {
    if (m_nDebugLogging <= 0) return;
    std::string first = command.text.substr(0, command.text.find("\r\n"));
    // Passwords and authentication data never reach the log, at any debug level. A LOGIN
    // or AUTHENTICATE is found after the tag, after "UID", or without a tag.
    KVL::CString line(first.c_str());
    // MaskSecretLine changes the line only for LOGIN or AUTHENTICATE; in that case the masked form
    // is logged without the " ..." marker.
    KVL::CString masked = MaskSecretLine(line, kIMAP4SecretCommands, kIMAP4SecretCommandCount);
    if (masked != line) {
        KVL::GetLogger().Log(7, "C: %s", KVL::EscapeLogText(masked).GetBuffer());
        return;
    }
    KVL::GetLogger().Log(7, "C: %s%s", KVL::EscapeLogText(first.c_str()).GetBuffer(),
                         command.literals.empty() && !command.bMessagePending ? "" : " ...");
}

void CIMAP4Session::Shutdown() {
    // The BYE goes out before the account is released under the lock and the base class ends the
    // connection.
    SendShutdownReply("* BYE service is shut down\r\n", false);
    ReleaseAccount();
    CConnectionThread::Shutdown();
}

void CIMAP4Session::Cancel() {
    // Unlike Shutdown, no BYE is sent before the account is released.
    ReleaseAccount();
    CConnectionThread::Cancel();
}
