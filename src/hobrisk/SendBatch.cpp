// SMTPSendBatch: the order of the protocol steps over each server address, the choice of
// the login method and what becomes of each file.
#include "hobrisk/SendBatch.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/Address.h"
#include "common/WrittenAddress.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/ILogDestination.h"
#include "kvl/SecurityStatus.h"
#include "smtpclient/EndPoints.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

const char* const kSource = "SMTPSendBatch";

// The mail at the head of the list as it goes out: the file's further envelope recipients
// go in one transaction with the first.
using CCurrentMail = CSMTPSendThread::CMailToSend;

class CSendBatch {
public:
    CSendBatch(KVL::CStringList& files, const CSendBatchOptions& options) : m_files(files), m_options(options) {
        if (!files.IsEmpty()) m_mail.path = files.GetHead();
    }

    int Run();

private:
    // One connection to one address: sends from the head of the list until it is empty
    // or a mail fails. Failures of the connection itself are thrown.
    void SendOver(const KVL::CSocketEndPoint& endPoint);
    void Authenticate();
    // The mail loop; false when a mail failed (the file stays at the head of the list).
    bool SendMails();
    bool LoadHead();
    // Loads the file mail.path names into mail, with the sender and recipient of the options.
    bool Load(CCurrentMail& mail);
    // True for an empty sender and one address; else reports the file's bad address.
    bool IsSentAddress(const KVL::CString& given, const char* role, const char* path);
    void Sent();
    void CloseQuietly();
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void FailMail(const CSMTPException& e, bool permanent);
    // The Message-ID of the mail at the head of the list for a failure report, also when
    // the connection failed before that mail was loaded.
    KVL::CString CurrentMessageId();

    KVL::CStringList& m_files;
    const CSendBatchOptions& m_options;
    // Not started: its loader, transcript writer and client serve the batch.
    CSMTPSendThread m_job;
    CSMTPClient& m_client = m_job.m_client;
    CCurrentMail m_mail;
    int m_nResult = kBatchDone;
};

void CSendBatch::Report(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    KVL::GetLogger().Write(3, text);
    std::fprintf(stderr, "%s\n", text);
}

void CSendBatch::CloseQuietly() {
    try {
        m_client.Close();
    } catch (const KVL::CException&) {
    }
}

// The server's last reply line as the failure texts quote it, without the transcript's
// direction mark.
KVL::CString LastReplyLine(const CSMTPException& e) {
    KVL::CString line = e.GetLastEntryLine();
    return line.StartsWith("<<< ") ? line.Mid(4) : line;
}

KVL::CString CSendBatch::CurrentMessageId() {
    if (!m_mail.messageId.IsEmpty() || m_files.IsEmpty() || m_mail.path != m_files.GetHead()) return m_mail.messageId;
    CCurrentMail peek;
    peek.path = m_mail.path;
    if (Load(peek)) m_mail.messageId = peek.messageId;
    return m_mail.messageId;
}

bool CSendBatch::LoadHead() {
    m_mail = CCurrentMail();
    m_mail.path = m_files.GetHead();
    return Load(m_mail);
}

bool CSendBatch::Load(CCurrentMail& mail) {
    const char* recipient = m_options.m_pszRecipient;
    bool domainOnly = recipient != nullptr && recipient[0] == '@';
    mail.givenSender = mail.sender = m_options.m_pszSender ? m_options.m_pszSender : "";
    mail.recipient = recipient != nullptr && !domainOnly ? recipient : "";
    if (!m_job.LoadMail(mail.path, mail.sender, mail.recipient, mail.data, mail.authSender, mail.messageId,
                        &mail.form, false, &mail.others))
        return false;
    if (domainOnly) {
        mail.recipient = mail.recipient.LeftOf('@') + recipient;
        KVL::CStringList others;
        for (KVL::CStringList::CIterator it(mail.others); it.HasNext();)
            others.AddTail(it.Next().LeftOf('@') + recipient);
        mail.others.RemoveAll();
        mail.others.Append(others);
    }
    if (m_options.m_bBounce) {
        mail.sender.Empty();
        mail.authSender.Empty();
    }
    // What is no address (a quoted local part that needs its quotes, as "john doe"@x) goes
    // to no server, as the delivery agent sends it nowhere: the file stays for its sender.
    if (!IsSentAddress(mail.sender, "sender", mail.path) || !IsSentAddress(mail.recipient, "recipient", mail.path))
        return false;
    for (KVL::CStringList::CIterator it(mail.others); it.HasNext();)
        if (!IsSentAddress(it.Next(), "recipient", mail.path)) return false;
    return true;
}

bool CSendBatch::IsSentAddress(const KVL::CString& given, const char* role, const char* path) {
    // A text naming several addresses, or one in a comment, is no address: none of them is
    // taken for it, nor named; the refusal shows the text as it stands.
    KVL::CString address;
    std::string_view text(given.GetBuffer(), given.GetLength());
    WrittenAddress form = ReadWrittenAddress(text, AddressSource::recipient, address);
    if (form == WrittenAddress::none || (form == WrittenAddress::one && IsValidAddress(address))) return true;
    if (form == WrittenAddress::one)
        Report("mail \"%s\" not sent: %s address <%s> has bad format", path, role, address.GetBuffer());
    else
        Report("mail \"%s\" not sent: %s \"%s\" names no single address", path, role,
               KVL::EscapeLogText(text.data(), std::min<std::size_t>(text.size(), 200)).GetBuffer());
    return false;
}

void CSendBatch::Sent() {
    m_files.RemoveAt(0);
    if (m_options.m_bKeep) return;
    const char* path = m_mail.path;
    std::printf("--> Removing file \"%s\"...\n", path);
    std::fflush(stdout);
    KVL::GetLogger().Info("removing file \"%s\"", path);
    try {
        KVL::CFile::Delete(path);
    } catch (const KVL::CFileException& e) {
        std::string error = e.DescribeError(errno);
        // A sent file left in place would be sent again by the next run: move it aside.
        KVL::CString aside = m_mail.path + ".sent";
        bool moved = false;
        try {
            moved = KVL::CFile::Rename(path, aside);
        } catch (const KVL::CFileException&) {
        }
        if (moved)
            Report("could not remove sent file \"%s\" (error %s), moved it to %s", path, error.c_str(),
                   aside.GetBuffer());
        else
            Report("could not remove sent file \"%s\" (error %s) nor move it aside: remove it, or a later run sends "
                   "it again",
                   path, error.c_str());
    }
    try {
        KVL::CString transcript = m_mail.path + ".err";
        if (KVL::CFile::Exists(transcript)) KVL::CFile::Delete(transcript);
    } catch (const KVL::CFileException&) {
    }
}

void CSendBatch::FailMail(const CSMTPException& e, bool permanent) {
    if (permanent)
        m_job.WriteTranscript(static_cast<const CSMTPPermanentException&>(e), m_mail.path, m_options.m_pszServer,
                              m_mail.recipient);
    else
        m_job.WriteTranscript(static_cast<const CSMTPTemporaryException&>(e), m_mail.path, m_options.m_pszServer,
                              m_mail.recipient);
    Report("mail <%s> failed with %s SMTP error:%s", CurrentMessageId().GetBuffer(),
           permanent ? "permanent" : "temporary", LastReplyLine(e).GetBuffer());
    m_nResult = permanent ? kBatchPermanent : kBatchTemporary;
}

bool CSendBatch::SendMails() {
    while (!m_files.IsEmpty()) {
        if (!LoadHead()) {
            // The loader said why; the file stays on disk and the batch is not a success. A
            // file not read for now (open files, memory, an I/O error, its lock busy) fails for the time
            // being, so that a caller tries it again; one that can never go fails for good.
            m_files.RemoveAt(0);
            int result = IsPassingLoadError(m_job.GetReadError()) ? kBatchTemporary : kBatchPermanent;
            if (m_nResult < result) m_nResult = result;
            continue;
        }
        bool failed = true;
        try {
            // All or none: a refused recipient fails the mail before DATA, so that a later
            // run sends it to nobody twice.
            m_job.SendMail(m_mail);
            failed = false;
        } catch (const CSMTPTemporaryException& e) {
            m_client.PrintReply();
            FailMail(e, false);
        } catch (const CSMTPPermanentException& e) {
            m_client.PrintReply();
            FailMail(e, true);
        }
        if (failed) {
            // Reset the transaction; a refused RSET ends the connection.
            m_client.Send("RSET\r\n");
            int code = m_client.ReadReply();
            m_client.PrintReply();
            if (code != 250) ThrowSMTPTemporaryException(kSource, __LINE__, m_client.m_lstTranscript);
            return false;
        }
        Sent();
    }
    return true;
}

void CSendBatch::Authenticate() {
    const char* user = m_options.m_pszUser;
    const char* password = m_options.m_pszPassword;
    enum class Method { none, cramSha1, cramMd5, plain, login } method = Method::none;
    if (m_client.m_bAuthCramSha1) method = Method::cramSha1;
    else if (m_client.m_bAuthCramMd5) method = Method::cramMd5;
    else if (m_client.m_bAuthPlain) method = Method::plain;
    else if (m_client.m_bAuthLogin) method = Method::login;
    // A refused CRAM method hands over to PLAIN, else LOGIN, and a refused PLAIN to LOGIN,
    // when the server offered them. A CRAM method refused for now with nothing to hand
    // over to leaves the decision to the server: the mails go without authentication.
    // Any other refusal of the last method tried fails the connection.
    while (method != Method::none) {
        bool cram = method == Method::cramSha1 || method == Method::cramMd5;
        Method next = Method::none;
        if (cram && m_client.m_bAuthPlain) next = Method::plain;
        else if (method != Method::login && m_client.m_bAuthLogin) next = Method::login;
        try {
            switch (method) {
            case Method::cramSha1: m_client.AuthCramSha1(user, password); break;
            case Method::cramMd5: m_client.AuthCramMd5(user, password); break;
            case Method::plain: m_client.AuthPlain(user, password); break;
            default: m_client.AuthLogin(user, password); break;
            }
            m_client.PrintReply();
            return;
        } catch (const CSMTPTemporaryException&) {
            m_client.PrintReply();
            if (next == Method::none && !cram) throw;
        } catch (const CSMTPPermanentException&) {
            m_client.PrintReply();
            if (next == Method::none) throw;
        }
        method = next;
    }
}

void CSendBatch::SendOver(const KVL::CSocketEndPoint& endPoint) {
    int family = endPoint.GetFamily();
    const char* bind = family == AF_INET6 ? m_options.m_pszLocalHost6 : m_options.m_pszLocalHost4;
    m_client.CreateClient(bind, m_options.m_bTls, m_options.m_bTls ? m_options.m_dwProtocols : KVL::CProtocolRange(),
                          family);
    m_client.SetServer(false);
    // Nobody can stand between this host and a loopback peer.
    bool loopback = endPoint.GetAddress() != nullptr && endPoint.GetAddress()->IsLoopback();
    m_client.SetVerifyPeer(!m_options.m_bInsecure && !loopback);
    m_client.SetTimeout(m_options.m_nTimeout);
    KVL::CString address = endPoint.GetAddress()->ToString();
    m_client.Connect(address, endPoint.GetPort(), m_options.m_pszServer);
    int code = m_client.ReadReply();
    m_client.PrintReply();
    if (code != 220) {
        if (code >= 500 && code < 600) ThrowSMTPPermanentException(kSource, __LINE__, m_client.m_lstTranscript);
        ThrowSMTPTemporaryException(kSource, __LINE__, m_client.m_lstTranscript);
    }
    m_client.Hello(m_options.m_pszFqdn);
    m_client.PrintReply();
    if (m_client.m_bStartTLS && m_options.m_bStartTls && !m_options.m_bTls) {
        try {
            m_client.StartTLS(m_options.m_dwProtocols);
        } catch (const KVL::CSecurityException&) {
            m_client.m_lstTranscript.AddTail("SSL/TLS-handshake failed\r\n");
            ThrowSMTPTemporaryException(kSource, __LINE__, m_client.m_lstTranscript);
        }
        m_client.Hello(m_options.m_pszFqdn);
        m_client.PrintReply();
    }
    if (m_options.m_pszUser != nullptr && m_options.m_pszPassword != nullptr && m_client.m_bAuth) Authenticate();
    if (!SendMails()) {
        m_client.Quit();
        return;
    }
    // Every file is sent: a failing farewell is only worth a warning.
    try {
        m_client.Quit();
    } catch (const KVL::CSocketException& e) {
        const char* text = KVL::CSocketException::Message(e.GetError());
        KVL::GetLogger().Warning("socket error after successful delivery: %s", text);
        std::fprintf(stderr, "socket error after successful delivery: %s\n", text);
        CloseQuietly();
    } catch (const KVL::CSecurityException& e) {
        const char* text = KVL::GetSecurityStatusText(e.GetStatus());
        KVL::GetLogger().Warning("security error after successful delivery: %s", text);
        std::fprintf(stderr, "security error after successful delivery: %s\n", text);
        CloseQuietly();
    }
}

int CSendBatch::Run() {
    CEndPointList endPoints;
    ResolveEndPoints(m_options.m_pszServer, m_options.m_nPort, endPoints);
    if (endPoints.IsEmpty()) {
        CSMTPPermanentException e(__LINE__, "no receiver host(s) found");
        m_job.WriteTranscript(e, m_mail.path, nullptr, m_mail.recipient);
        Report("mail <%s> failed with permanent SMTP error:%s", CurrentMessageId().GetBuffer(),
               LastReplyLine(e).GetBuffer());
        return kBatchPermanent;
    }
    for (KVL::CList<KVL::CSocketEndPoint>::CIterator it(endPoints); it.HasNext() && !m_files.IsEmpty();) {
        KVL::CSocketEndPoint endPoint = it.Next();
        try {
            SendOver(endPoint);
        } catch (const KVL::CSocketException& e) {
            m_job.WriteTranscript(e, m_mail.path, m_options.m_pszServer, m_mail.recipient);
            Report("mail <%s> failed with socket error: %s (in File %s at Line %d)", CurrentMessageId().GetBuffer(),
                   KVL::CSocketException::Message(e.GetError()), e.GetFile(), e.GetLine());
            CloseQuietly();
        } catch (const KVL::CSecurityException& e) {
            m_job.WriteTranscript(e, m_mail.path, m_options.m_pszServer, m_mail.recipient);
            Report("mail <%s> failed with security error: %s (in File %s at Line %d)", CurrentMessageId().GetBuffer(),
                   KVL::GetSecurityStatusText(e.GetStatus()), e.GetFile(), e.GetLine());
            CloseQuietly();
        } catch (const CSMTPException& e) {
            bool permanent = dynamic_cast<const CSMTPPermanentException*>(&e) != nullptr;
            FailMail(e, permanent);
            try {
                if (m_client.IsOpen()) m_client.Quit();
            } catch (const KVL::CSocketException&) {
            } catch (const KVL::CSecurityException&) {
            }
            CloseQuietly();
        }
    }
    // A file left unsent is never reported as success, whatever ended its connections.
    if (!m_files.IsEmpty() && m_nResult == kBatchDone) m_nResult = kBatchTemporary;
    return m_nResult;
}

}  // namespace

int SMTPSendBatch(KVL::CStringList& files, const CSendBatchOptions& options) {
    CSendBatch batch(files, options);
    return batch.Run();
}
