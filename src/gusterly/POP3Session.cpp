// The POP3 session: greeting, command loop, protocol log, and the session state the
// commands read and change.
#include "gusterly/POP3Session.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "common/DotStuffing.h"
#include "common/Sasl.h"
#include "common/SocketSink.h"
#include "gusterly/POP3Command.h"
#include "gusterly/POP3Service.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {


int SessionTimeout() {
    int seconds = KVL::GetConfig().GetInt("TimeOut", 90);
    if (seconds <= 60) return 60;
    if (seconds >= 1200) return 1200;
    return seconds;
}

}  // namespace

CPOP3Session::CPOP3Session(CServerSocket* socket, CServerService* service)
    : CConnectionThread(socket, service),
      m_nAuthErrorDelay(KVL::GetConfig().GetInt("Auth.Error.Delay", "LoginDelay", 3000)),
      m_nTrafficLogging(KVL::GetConfig().GetInt("TrafficLogging", 1)) {
    m_pSocket->SetTimeout(SessionTimeout());
    m_pSocket->SetSecretCommands(kPOP3SecretCommands, kPOP3SecretCommandCount);
}

CPOP3Session::~CPOP3Session() { DropMaildrop(); }

CPOP3Service& CPOP3Session::GetPOP3Service() { return *static_cast<CPOP3Service*>(m_pService); }

KVL::CString CPOP3Session::GetLocalHostName() const {
    return m_localEndPoint.m_pAddress ? m_localEndPoint.m_pAddress->GetHostName() : KVL::CString();
}

void CPOP3Session::SendGreeting() {
    // The APOP time stamp: unique and unpredictable, so a digest cannot be replayed.
    KVL::CString host = GetLocalHostName();
    m_strTimestamp = MakeCramChallenge(host);
    ReplyFormat("+OK %s %s %d.%02d.%04d.%d%s %s\r\n", host.GetBuffer(), "Tolvane POP3 server", 5, 0, 6003, 1, "",
                m_strTimestamp.GetBuffer());
}

void CPOP3Session::RunSession() {
    try {
        SendGreeting();
        KVL::CString line;
        while (m_bContinue && m_state != EPOP3State::Ended) {
            EReceiveResult result = EReceiveResult::Ok;
            if (!m_pSocket->ReceiveCommand(line, &result)) {
                if (result == EReceiveResult::BadByte) {
                    // The line was read to its end and dropped: the session goes on in step.
                    Reply("-ERR syntax error, NUL or bare CR in command line\r\n");
                    continue;
                }
                // The rest of an over-long line is still unread: answer, then end.
                if (result == EReceiveResult::LineTooLong) Reply("-ERR line too long\r\n");
                break;
            }
            LogClientLine(line);
            CPOP3Command::Dispatch(*this, CPOP3Arguments(line));
        }
    } catch (const KVL::CSocketException& e) {
        LogSocketFailure(e, true);
    } catch (const KVL::CSecurityException& e) {
        LogSecurityFailure(e);
    } catch (const KVL::COutOfMemoryException&) {
        LogMemoryFailure();
    }
    // Only QUIT applies deletions; however else the session ends, the marks are dropped.
    DropMaildrop();
}

void CPOP3Session::LogClientLine(const KVL::CString& line) const {
    if (m_nDebugLogging <= 0) return;
    // Passwords and authentication data never reach the log, at any debug level.
    KVL::GetLogger().Log(7, "C: %s", MaskSecretLine(line, kPOP3SecretCommands, kPOP3SecretCommandCount).GetBuffer());
}

bool CPOP3Session::ReadLine(KVL::CString& line) {
    if (!m_pSocket->ReceiveCommand(line, nullptr, true)) return false;
    if (m_nDebugLogging > 0) KVL::GetLogger().Log(7, "C: %s", kCensoredLine);
    return true;
}

std::size_t CPOP3Session::ReplyWithMailText(const char* line, const std::function<void(IByteSink&)>& write) {
    if (m_nDebugLogging > 0) {
        KVL::CString shown(line);
        shown.TrimRight();
        KVL::GetLogger().Log(7, "S: %s", shown.GetBuffer());
    }
    // A client that does not read holds the session at the pace, not the mail in memory.
    CPacedSocket::CPacedWrite paced(*m_pSocket);
    std::size_t sent = SendGathered(*m_pSocket, [&](IByteSink& out) {
        out.Put(line, std::strlen(line));
        CDotStuffingSink stuffed(out);
        write(stuffed);
        stuffed.Finish();
    });
    return sent - std::strlen(line);
}

void CPOP3Session::SetLoggedIn() {
    m_state = EPOP3State::Transaction;
    m_bAuthenticated = true;
}

void CPOP3Session::End() {
    m_state = EPOP3State::Ended;
    m_bContinue = false;
}

bool CPOP3Session::OnLoginFailed() {
    ++m_nFailedLogins;
    // The delay slows down password guessing; a service stop need not wait for it.
    WaitAfterLastLine(m_nAuthErrorDelay);
    return m_nFailedLogins >= kMaxFailedLogins;
}

bool CPOP3Session::IsUnderTLS() const { return m_pSocket->IsSessionUp(); }

void CPOP3Session::StartTLS(const char* certificate) { m_pSocket->StartTLS(certificate); }

void CPOP3Session::DropMaildrop() {
    m_account.Reset();
    m_account.Unload();
}

void CPOP3Session::Shutdown() {
    SendShutdownReply("-ERR service is shut down\r\n", true);
    DropMaildrop();
    CConnectionThread::Shutdown();
}

void CPOP3Session::Cancel() {
    DropMaildrop();
    CConnectionThread::Cancel();
}
