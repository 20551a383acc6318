// CSMTPSendThread: loading one mail file, routing it and the dialogue with each host.
#include "smtpclient/SMTPSendThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/AddressKeyedHash.h"
#include "common/Address.h"
#include "common/Domains.h"
#include "common/DotStuffing.h"
#include "common/Message.h"
#include "common/MimeDowngrade.h"
#include "common/ReceivedFor.h"
#include "kvl/CException.h"
#include "kvl/CFailureEpisode.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CTime.h"
#include "kvl/SecurityStatus.h"
#include "smtpclient/MXResolve.h"

namespace {

const char* const kSource = "SMTPSend";

KVL::CString DomainOf(const char* address) {
    const char* at = std::strchr(address, '@');
    return at ? KVL::CString(at + 1) : KVL::CString();
}

std::string AddressKey(const CSmartHost& host) {
    KVL::IIPAddress* address = host.m_endPoint.GetAddress();
    if (address == nullptr) return std::string();
    return std::string(address->ToString().GetBuffer()) + ":" + std::to_string(host.m_endPoint.GetPort());
}

// Spells of silent hosts are kept in memory: a clock set back must not stretch them.
std::int64_t Now() { return KVL::CTime::GetSteadySeconds(); }

KVL::CString BeforeAt(const char* address) {
    const char* at = std::strchr(address, '@');
    return at ? KVL::CString(address, static_cast<unsigned>(at - address)) : KVL::CString(address);
}

// The sender a mail goes on from, read by the one reader of sender fields: the mailbox it
// names (a display name or comment around it aside), or the null sender. A field naming
// several addresses, which the mail library reads as the first of them, goes on from the
// null sender, as an empty one does: a bounce of it would otherwise reach that first one.
// Whoever reports on the mail logs it. A field that reads as no address at all is kept,
// to be refused as a sender of bad format. One address longer than a path, which the SMTP
// server takes, names no one else: it goes on as written, never as another sender.
KVL::CString SenderToSendFrom(const CMail& mail) {
    KVL::CString address;
    SenderForm form = mail.GetAnswerAddress(address);
    if (form != SenderForm::notOne) return address;
    KVL::CString value = mail.GetSenderAsRead();
    if (ReadSenderAddress(std::string_view(value.GetBuffer(), value.GetLength()), address, SIZE_MAX) ==
        SenderForm::one)
        return address;
    const KVL::CString& read = mail.m_strEnvelopeFrom.IsEmpty() ? mail.m_strReturnPath : mail.m_strEnvelopeFrom;
    return IsValidAddress(read) ? KVL::CString() : read;
}

}  // namespace

KVL::CStorableStringHash& GetMasqueradeMap() {
    static CAddressKeyedHash map;
    return map;
}

CSMTPSendThread::CSMTPSendThread()
    : KVL::CThread(false),
      m_nResult(0),
      m_bDeleteFile(1),
      m_bUseTLS(1),
      m_bLowerCaseDomain(0),
      m_nTimeout(90),
      m_bRemoveFailed(false) {
    m_client.SetEndOfDataGuard(this);
}

CSMTPSendThread::CSMTPSendThread(const char* fileName, bool deleteFile) : CSMTPSendThread() {
    m_strFileName = fileName ? fileName : "";
    m_bDeleteFile = deleteFile ? 1 : 0;
}

CSMTPSendThread::~CSMTPSendThread() = default;

void CSMTPSendThread::Run() {
    // A lock or file that cannot be used, or memory short, ends this send, not the program:
    // the file stays for a later run, and the jobs of the run tell the cause once.
    static KVL::CFailureEpisode failures("sending");
    if (failures.Run(m_strFileName, [this] { SendFile(); })) return;
    m_nResult = kSendNotRead;
    if (m_bPrint) std::fprintf(stderr, "error: \"%s\" not sent for now (see the log)\n", m_strFileName.GetBuffer());
}

void CSMTPSendThread::OnStop() {
    std::lock_guard<std::mutex> lock(m_mxEndOfData);
    if (m_bAwaitingAnswer) return;
    // Only shut the connection down from here: the sending thread owns the descriptor and
    // closes it when its blocked call returns.
    try {
        m_client.KVL::CSocket::Shutdown(SHUT_RDWR);
    } catch (const KVL::CException&) {
    }
}

bool CSMTPSendThread::Pass() {
    std::lock_guard<std::mutex> lock(m_mxEndOfData);
    // The stop event is set before OnStop takes the lock: a stop either comes first and
    // ends the send here, or finds it waiting for its answer and leaves it.
    if (m_evStop.Wait(0)) return false;
    m_bAwaitingAnswer = true;
    m_bEndLeft = true;
    m_timeAnswerDue = std::chrono::steady_clock::now() + std::chrono::seconds(m_nTimeout);
    return true;
}

void CSMTPSendThread::Answered() {
    std::lock_guard<std::mutex> lock(m_mxEndOfData);
    m_bAwaitingAnswer = false;
    m_timeAnswered = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point CSMTPSendThread::GetAnswerTime() const {
    std::lock_guard<std::mutex> lock(m_mxEndOfData);
    return m_timeAnswered;
}

bool CSMTPSendThread::IsAwaitingAnswer(std::chrono::steady_clock::time_point* due) const {
    std::lock_guard<std::mutex> lock(m_mxEndOfData);
    if (m_bAwaitingAnswer && due != nullptr) *due = m_timeAnswerDue;
    return m_bAwaitingAnswer;
}

void CSMTPSendThread::ThrowIfStopped() {
    if (m_evStop.Wait(0)) KVL::ThrowSocketException(kSource, __LINE__, 10004);
}

int CSMTPSendThread::ConnectionFailure() {
    // Asked to stop before the end of the data left: the stop cut the connection (or would
    // have), and the host is not to blame.
    return m_evStop.Wait(0) && !m_bEndLeft ? kSendStopped : kSendSocketError;
}

void CSMTPSendThread::ReportFailure(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    KVL::GetLogger().Write(3, text);
    if (m_bPrint) std::fprintf(stderr, "%s\n", text);
}

bool CSMTPSendThread::LoadMail(const char* path, KVL::CString& sender, KVL::CString& recipient, CMailText& data,
                               KVL::CString& authSender, KVL::CString& messageId, STextForm* form, bool encode,
                               KVL::CStringList* others) {
    CMail mail;
    errno = 0;
    m_nReadError = 0;
    data.Clear();
    // The body stays in the file and is sent from there in pieces.
    if (!mail.LoadKeepingBody(path)) {
        m_nReadError = errno;
        int error = static_cast<int>(KVL::ErrnoToSystemError(errno));
        KVL::GetLogger().Error("error: could not open file \"%s\": %d", path, error);
        if (m_bPrint) std::fprintf(stderr, "error: could not open file \"%s\": %d\n", path, error);
        return false;
    }
    if (sender.IsEmpty()) {
        sender = SenderToSendFrom(mail);
    } else {
        mail.SetSender(sender);
        mail.SetFromAddress(sender);
    }
    if (others != nullptr) others->RemoveAll();
    if (recipient.IsEmpty()) {
        int count = mail.m_lstRecipients.GetCount();
        if (count > 1 && others == nullptr) {
            if (m_bPrint)
                std::fprintf(stderr, "error: \"%s\" names %d envelope recipients where one is served: not sent\n",
                             path, count);
            KVL::GetLogger().Error("error: \"%s\" names %d envelope recipients where one is served: not sent",
                                   path, count);
            return false;
        }
        for (int i = 1; i < count; ++i) others->AddTail(mail.m_lstRecipients.GetAt(i));
        // Without an envelope recipient, the one the Received lines name, read as the
        // collectors read it: never an address of a comment or of another clause.
        if (!mail.m_lstRecipients.IsEmpty()) recipient = mail.m_lstRecipients.GetHead();
        else recipient = ReceivedForRecipient(mail.m_lstReceived).c_str();
    } else {
        mail.SetRecipients(recipient);
    }
    if (recipient.IsEmpty()) {
        if (m_bPrint) std::fputs("error: no receiver specified\n", stderr);
        KVL::GetLogger().Error("error: no receiver specified in \"%s\"", path);
        return false;
    }
    authSender = mail.m_strAuthenticatedAs;
    mail.m_strAuthenticatedAs.Empty();

    KVL::CString bare;
    NormalizeAddress(sender, bare);
    KVL::CString masked;
    if (!bare.IsEmpty() && GetMasqueradeMap().Lookup(bare, masked) && !masked.IsEmpty()) {
        sender = masked;
        mail.SetSender(masked);
        mail.SetFromAddress(masked);
        if (!mail.m_strReplyTo.IsEmpty()) mail.m_strReplyTo = KVL::CString("<") + masked + ">";
        if (!mail.m_strReturnReceiptTo.IsEmpty()) mail.m_strReturnReceiptTo = masked;
    }
    messageId = mail.m_strMessageID;
    try {
        if (form != nullptr) *form = ExamineText(mail);
        if (encode) EncodeEightBitParts(mail, m_client.m_b8BitMime);
        data.Set(mail);
    } catch (const KVL::CFileException& e) {
        int error = static_cast<int>(e.GetSysError());
        KVL::GetLogger().Error("error: could not read file \"%s\": %d", path, error);
        if (m_bPrint) std::fprintf(stderr, "error: could not read file \"%s\": %d\n", path, error);
        return false;
    }
    return true;
}

bool CSMTPSendThread::ShouldVerifyPeer(const CSmartHost& host) {
    if (!host.m_bVerifyPeer) return false;
    // Nobody can stand between this host and a loopback peer.
    return host.m_endPoint.GetAddress() == nullptr || !host.m_endPoint.GetAddress()->IsLoopback();
}

void CSMTPSendThread::CreateSocket(const CSmartHost& host) {
    int family = host.m_endPoint.GetFamily();
    const KVL::CString& bind = family == AF_INET6 && !m_strInterface6.IsEmpty() ? m_strInterface6 : m_strInterface;
    try {
        m_client.CreateClient(bind.IsEmpty() ? nullptr : bind.GetBuffer(), host.m_nMode == kModeTLS,
                              host.m_nMode == kModeTLS ? m_dwProtocols : KVL::CProtocolRange(), family);
    } catch (const KVL::CSocketException& e) {
        // The socket is bound without a port: only the address to send from can be missing.
        m_bBindFailed = KVL::IsPortShortage(e.GetError());
        throw;
    }
    m_client.SetServer(false);
    m_client.SetVerifyPeer(ShouldVerifyPeer(host));
}

void CSMTPSendThread::CloseQuietly() {
    try {
        m_client.Close();
    } catch (const KVL::CException&) {
    }
}

void CSMTPSendThread::QuitQuietly() {
    // A stop that waited for the answer to the data does not wait for QUIT too.
    if (m_evStop.Wait(0)) {
        CloseQuietly();
        return;
    }
    try {
        if (m_client.IsOpen()) m_client.Quit();
    } catch (const KVL::CSocketException&) {
    } catch (const KVL::CSecurityException&) {
    }
    CloseQuietly();
}

void CSMTPSendThread::Authenticate(const CSmartHost& host) {
    const char* user = host.m_strUser;
    const char* password = host.m_strPassword;
    enum { none, cramSha1, cramMd5, plain, login } method = none;
    if (m_client.m_bAuthCramSha1) method = cramSha1;
    else if (m_client.m_bAuthCramMd5) method = cramMd5;
    else if (m_client.m_bAuthPlain) method = plain;
    else if (m_client.m_bAuthLogin) method = login;
    if (method == none) return;
    try {
        switch (method) {
        case cramSha1: m_client.AuthCramSha1(user, password); break;
        case cramMd5: m_client.AuthCramMd5(user, password); break;
        case plain: m_client.AuthPlain(user, password); break;
        default: m_client.AuthLogin(user, password); break;
        }
        m_client.PrintReply();
        return;
    } catch (const CSMTPTemporaryException&) {
        m_client.PrintReply();
    }
    // One fallback after a temporary refusal: PLAIN, else LOGIN.
    if ((method == cramSha1 || method == cramMd5) && m_client.m_bAuthPlain) {
        m_client.AuthPlain(user, password);
    } else if (method != login && m_client.m_bAuthLogin) {
        m_client.AuthLogin(user, password);
    } else {
        return;
    }
    m_client.PrintReply();
}

const CMailText& CSMTPSendThread::DataForServer(const CMailToSend& mail, CMailText& spare) {
    if (mail.form.bLongHeaderLines && !mail.data.IsHeaderFoldable()) {
        // No server need take a line over 998 bytes (RFC 5321 4.5.3.1.6), and a field
        // with no blank to fold at has no form that reads the same: never sent as it is.
        m_client.m_lstTranscript.AddTail(
            "554 5.6.3 the mail holds a header line over 998 bytes with no blank to fold it at");
        ThrowSMTPPermanentException(kSource, __LINE__, m_client.m_lstTranscript);
    }
    bool sevenBit = mail.form.bEightBit && !m_client.m_b8BitMime;
    if (!sevenBit && !mail.form.bLongLines) return mail.data;
    // Built again from the file, with the same sender given as for the stored form.
    KVL::CString sender = mail.givenSender, recipient = mail.recipient, authSender, messageId;
    if (!LoadMail(mail.path, sender, recipient, spare, authSender, messageId, nullptr, true)) {
        // Never 8-bit text to a server that did not offer to take it.
        m_client.m_lstTranscript.AddTail("the mail could not be read again to encode its 8-bit text or long lines");
        ThrowSMTPTemporaryException(kSource, __LINE__, m_client.m_lstTranscript);
    }
    CTextScan scan;
    spare.WriteText(scan);
    if (sevenBit && scan.HasEightBit()) {
        // 8-bit text left where no part can say it is encoded (a header field, the text
        // around the parts, a part that claims an encoding): RFC 6152 leaves the mail
        // undeliverable to this server, never sent as it is.
        m_client.m_lstTranscript.AddTail(
            "554 5.6.3 the mail holds 8-bit text that has no 7-bit form, and the server does not offer 8BITMIME");
        ThrowSMTPPermanentException(kSource, __LINE__, m_client.m_lstTranscript);
    }
    if (scan.HasLongLine()) {
        // A line over 998 bytes left where no fold, encoding or break keeps what a MIME
        // reader sees (a part's header line with no blank, a multipart whose parts cannot
        // be found, a delimiter line): never sent as it is.
        m_client.m_lstTranscript.AddTail(
            "554 5.6.3 the mail holds a line over 998 bytes that has no shorter form reading the same");
        ThrowSMTPPermanentException(kSource, __LINE__, m_client.m_lstTranscript);
    }
    return spare;
}

void CSMTPSendThread::Talk(const CSmartHost& host, const CMailToSend& mail) {
    m_bGreeted = false;
    CreateSocket(host);
    // A stop that came before the connection existed had nothing to shut down.
    ThrowIfStopped();
    m_client.SetTimeout(m_nTimeout);
    KVL::CString address = host.m_endPoint.GetAddress()->ToString();
    m_client.Connect(address, host.m_endPoint.GetPort(), host.m_strHost);
    ThrowIfStopped();
    int code = m_client.ReadReply();
    m_bGreeted = true;
    m_client.PrintReply();
    if (code != 220) {
        if (code >= 500 && code < 600) ThrowSMTPPermanentException(kSource, 231, m_client.m_lstTranscript);
        ThrowSMTPTemporaryException(kSource, 232, m_client.m_lstTranscript);
    }
    m_client.Hello(m_strHeloName);
    m_client.PrintReply();

    // Credentials only travel encrypted, unless the entry asked for plain text ('i').
    bool credentials = host.HasCredentials();
    bool encrypted = host.m_nMode == kModeTLS;
    bool wantTLS = host.m_nMode == kModeStartTLS || host.m_nMode == kModeStartTLSOnly;
    if (wantTLS && m_client.m_bStartTLS && (m_bUseTLS || credentials)) {
        m_client.StartTLS(m_dwProtocols);
        m_client.Hello(m_strHeloName);
        m_client.PrintReply();
        encrypted = true;
    }
    if (credentials && !encrypted && host.m_nMode != kModePlain) {
        KVL::CString text;
        text.Format("%s offers no STARTTLS; its credentials are not sent over an unencrypted connection",
                    host.m_strHost.GetBuffer());
        m_client.m_lstTranscript.AddTail(text);
        ThrowSMTPTemporaryException(kSource, 252, m_client.m_lstTranscript);
    }
    if (!host.m_strUser.IsEmpty() && !host.m_strPassword.IsEmpty() && m_client.m_bAuth) Authenticate(host);
    SendMail(mail);
    if (m_bDeleteFile) RemoveSentFile();
}

void CSMTPSendThread::SendMail(const CMailToSend& mail) {
    KVL::CString sender, recipient;
    NormalizeAddress(mail.sender, sender);
    NormalizeAddress(mail.recipient, recipient);
    CMailText spare;
    const CMailText& data = DataForServer(mail, spare);
    int size = static_cast<int>(data.GetSize());
    m_client.MailFrom(sender, mail.authSender.IsEmpty() ? nullptr : mail.authSender.GetBuffer(), size, mail.form.bEightBit);
    m_client.PrintReply();
    m_client.RcptTo(recipient);
    m_client.PrintReply();
    for (KVL::CStringList::CIterator it(mail.others); it.HasNext();) {
        KVL::CString other;
        NormalizeAddress(it.Next(), other);
        m_client.RcptTo(other);
        m_client.PrintReply();
    }
    m_client.Data(data);
    m_client.PrintReply();
    m_strSentSender = sender;
    KVL::GetLogger().Info("mail <%s> from <%s> to <%s> delivered, %d bytes sent", mail.messageId.GetBuffer(),
                          sender.GetBuffer(), recipient.GetBuffer(), size);
}

void CSMTPSendThread::RemoveSentFile() {
    // The mail is accepted by the server: removed before anything else can fail, so a lost
    // connection during QUIT never sends it twice. Once it is removed, or recorded as sent
    // (on disk before RecordSentFile returns), no scan hands it out again, a restart's
    // neither; only a crash in the moment between the server's answer and the removal or
    // the record can send it again, and nothing but a record written before the data went
    // (at a write and a sync for every mail) would close that moment.
    m_client.Print("--> Removing file \"%s\"...\n", m_strFileName.GetBuffer());
    KVL::GetLogger().Info("removing file \"%s\"", m_strFileName.GetBuffer());
    try {
        DeleteSentFile(m_strFileName);
    } catch (const KVL::CFileException& e) {
        std::string error = e.DescribeError(errno);
        KVL::CString aside = m_strFileName + ".sent";
        bool moved = false;
        if (RecordSentFile(m_strFileName)) {
            KVL::GetLogger().Error("could not remove sent mail \"%s\" (error %s): recorded as sent, it is not sent "
                                   "again and is removed once it can be",
                                   m_strFileName.GetBuffer(), error.c_str());
        } else {
            // A file left in place would be sent again: moved out of the way of every scan.
            try {
                moved = MoveSentFileAside(m_strFileName, aside);
            } catch (const KVL::CFileException&) {
            }
            if (moved) {
                KVL::GetLogger().Error("could not remove sent mail \"%s\" (error %s), moved it to \"%s\"",
                                       m_strFileName.GetBuffer(), error.c_str(), aside.GetBuffer());
            } else {
                m_bRemoveFailed = true;
                KVL::GetLogger().Error("could not remove sent mail \"%s\" (error %s) nor move it aside: remove it, "
                                       "or it is sent again",
                                       m_strFileName.GetBuffer(), error.c_str());
            }
        }
        if (m_bPrint && !moved)
            std::fprintf(stderr, "error: sent mail \"%s\" could not be removed (error %s)\n", m_strFileName.GetBuffer(),
                         error.c_str());
    }
    try {
        KVL::CFile::Delete(m_strFileName + ".err");
    } catch (const KVL::CFileException&) {
    }
}

void CSMTPSendThread::DeleteSentFile(const char* path) { KVL::CFile::Delete(path); }

bool CSMTPSendThread::MoveSentFileAside(const char* path, const char* aside) { return KVL::CFile::Rename(path, aside); }

bool CSMTPSendThread::RecordSentFile(const char*) { return false; }

CSMTPSendThread::Outcome CSMTPSendThread::TryHost(const CSmartHost& host, CSmartHostList& list, const CMailToSend& mail) {
    const char* id = mail.messageId;
    m_bLostConnection = false;
    m_bBindFailed = false;
    m_bEndLeft = false;
    try {
        Talk(host, mail);
        return Outcome::sent;
    } catch (const KVL::CSocketException& e) {
        // Cut short for other mail: no failure of the host to tell.
        if (m_pWatch != nullptr && m_pWatch->IsCut()) return CutShort();
        WriteTranscript(e, m_strFileName, host.m_strHost, mail.recipient);
        ReportFailure("mail <%s> failed with socket error: %s (in File %s at Line %d)", id,
                      KVL::CSocketException::Message(e.GetError()), e.GetFile(), e.GetLine());
        CloseQuietly();
        m_nResult = ConnectionFailure();
        // This machine ran short, not the host: no mark against it. Without descriptors or
        // memory no other host is tried for the same want; without a port for this host,
        // the next one has its own ports.
        if (m_nResult != kSendStopped && KVL::IsHostShortage(e.GetError())) {
            m_bLocalShortage = true;
            return Outcome::stop;
        }
        // The address to send from is not this machine's: no host is to blame, and the next
        // one would fail the same. The mail is tried again as after any failed try.
        if (m_bBindFailed) return Outcome::stop;
        if (m_nResult != kSendStopped && KVL::IsPortShortage(e.GetError()) && IsReachable(host.m_endPoint, true)) {
            m_strShortOfPorts = AddressKey(host);
            return Outcome::next;
        }
        m_bLostConnection = true;
    } catch (const KVL::CSecurityException& e) {
        if (m_pWatch != nullptr && m_pWatch->IsCut()) return CutShort();
        WriteTranscript(e, m_strFileName, host.m_strHost, mail.recipient);
        ReportFailure("mail <%s> failed with security error: %s (in File %s at Line %d)", id,
                      KVL::GetSecurityStatusText(e.GetStatus()), e.GetFile(), e.GetLine());
        CloseQuietly();
        m_nResult = ConnectionFailure();
    } catch (const CSMTPTemporaryException& e) {
        WriteTranscript(e, m_strFileName, host.m_strHost, mail.recipient);
        ReportFailure("mail <%s> failed with temporary SMTP error: %s", id, e.GetLastEntryLine().GetBuffer());
        QuitQuietly();
        m_nResult = kSendTemporary;
        return Outcome::next;
    } catch (const CSMTPPermanentException& e) {
        WriteTranscript(e, m_strFileName, host.m_strHost, mail.recipient);
        ReportFailure("mail <%s> failed with permanent SMTP error: %s", id, e.GetLastEntryLine().GetBuffer());
        QuitQuietly();
        m_nResult = kSendPermanent;
        return Outcome::stop;
    }
    // Socket and TLS failures: a host that allows it is tried once more in plain text at the
    // end, never one with credentials.
    if (host.m_nMode == kModeStartTLS && !host.HasCredentials()) {
        CSmartHost plain(host);
        plain.m_nMode = kModePlain;
        list.AddTail(plain);
    }
    return Outcome::next;
}

CSMTPSendThread::Outcome CSMTPSendThread::CutShort() {
    CloseQuietly();
    m_nResult = kSendTemporary;
    return Outcome::cut;
}

bool CSMTPSendThread::BeginHost(const std::string&) { return true; }

void CSMTPSendThread::EndHost(const std::string&, bool) {}

bool CSMTPSendThread::MayPutOff() { return false; }

std::int64_t CSMTPSendThread::PortsFreeAt(const std::string&) { return 0; }

bool CSMTPSendThread::HostsLeft(CSmartHostList& list, int index, std::int64_t now) {
    for (int i = index; i < list.GetCount(); ++i) {
        if (m_pUnreachable == nullptr || !m_pUnreachable->IsRemembered(AddressKey(list.GetAt(i)), now)) return true;
    }
    return false;
}

void CSMTPSendThread::WalkHosts(CSmartHostList& list, const CMailToSend& mail, std::vector<std::string> silent) {
    using Clock = std::chrono::steady_clock;
    bool sent = false;
    int tried = 0;
    // The hosts of this walk found silent, tried or passed over, at this turn and those
    // before: each stall keeps them remembered, so a walk longer than their spell does not
    // begin again at the first.
    auto pass = [&silent](const std::string& key) {
        if (std::find(silent.begin(), silent.end(), key) == silent.end()) silent.push_back(key);
    };
    // How long a host that stalled is remembered at least: as long as walking the route
    // takes at one time-out a host (two at least: a yield puts the mail back in line
    // between two steps).
    int atLeast = m_nTimeout * (list.GetCount() > 2 ? list.GetCount() : 2);
    // A mail that may not be put off walks every host that is not proven silent: one only
    // suspected (cut short for other mail) is tried.
    bool mayPutOff = MayPutOff();
    // A walk that waited for its turn goes on behind the hosts of its route that it passed,
    // even where their spells ran out while other mail went first.
    if (m_pUnreachable != nullptr && !silent.empty()) {
        std::int64_t now = Now();
        for (int i = 0; i < list.GetCount(); ++i) {
            std::string key = AddressKey(list.GetAt(i));
            if (std::find(silent.begin(), silent.end(), key) != silent.end()) m_pUnreachable->Prolong(key, now, atLeast);
        }
    }
    // Hosts appended during the loop (plain retries) are reached too.
    for (int i = 0; i < list.GetCount(); ++i) {
        if (m_evStop.Wait(0)) {
            m_nResult = kSendStopped;
            break;
        }
        CSmartHost host = list.GetAt(i);
        std::string key = AddressKey(host);
        // A host skipped keeps the result of the one tried before it.
        std::int64_t until = 0;
        if (m_pUnreachable != nullptr && m_pUnreachable->IsRemembered(key, Now(), &until, !mayPutOff)) {
            if (m_strUnreachable.IsEmpty()) m_strUnreachable = host.m_strHost;
            if (m_timeUnreachableUntil == 0 || until < m_timeUnreachableUntil) m_timeUnreachableUntil = until;
            pass(key);
            continue;
        }
        if (std::int64_t free = mayPutOff ? PortsFreeAt(key) : 0; free != 0) {
            if (m_timeUnreachableUntil == 0 || free < m_timeUnreachableUntil) m_timeUnreachableUntil = free;
            continue;
        }
        if (!BeginHost(key)) {
            m_bHeld = true;
            m_nResult = kSendTemporary;
            break;
        }
        m_nResult = kSendDone;
        ++tried;
        Clock::time_point start = Clock::now();
        Outcome outcome;
        if (m_pWatch != nullptr) m_pWatch->BeginTry(mayPutOff);
        try {
            outcome = TryHost(host, list, mail);
        } catch (...) {
            if (m_pWatch != nullptr) m_pWatch->EndTry();
            EndHost(key, false);
            throw;
        }
        // Cut however the try ended: the thread is wanted for other mail (the data never went).
        if (m_pWatch != nullptr && m_pWatch->EndTry()) outcome = Outcome::cut;
        // A whole time-out spent on one host, however the try ended: the host stalls. A
        // slow delivery does not show that it takes mail in good time.
        bool stalled = m_nTimeout > 0 && Clock::now() - start >= std::chrono::seconds(m_nTimeout);
        EndHost(key, outcome == Outcome::sent && !stalled);
        // A try that the stop cut says nothing about the host.
        if (m_nResult == kSendStopped) break;
        std::int64_t now = Now();
        if (stalled && now + atLeast > m_timeStalledUntil) m_timeStalledUntil = now + atLeast;
        if (outcome == Outcome::sent) {
            sent = true;
            break;
        }
        if (outcome == Outcome::stop) break;
        bool cut = outcome == Outcome::cut;
        // Silent before its greeting (refused, unreachable, no greeting), stalled, or cut
        // short while it kept the try waiting: its other mails need not wait as long. A cut
        // only makes it suspected.
        if (m_pUnreachable != nullptr && (cut || stalled || (m_bLostConnection && !m_bGreeted))) {
            int spell = stalled ? atLeast : 0;
            std::int64_t spellEnd = m_pUnreachable->Remember(key, host.m_strHost, now, spell, !cut);
            for (const std::string& passed : silent) m_pUnreachable->Prolong(passed, now, spell);
            pass(key);
            if ((stalled || cut) && spellEnd > m_timeStalledUntil) m_timeStalledUntil = spellEnd;
        }
        if (cut || (stalled && m_pUnreachable != nullptr && HostsLeft(list, i + 1, now) && mayPutOff)) {
            if (cut) m_nResult = kSendTemporary;
            m_bCut = cut;
            m_bYielded = true;
            m_strYieldedAt = host.m_strHost;
            m_vecPassed = std::move(silent);
            break;
        }
    }
    if (tried == 0 && !m_bHeld && m_nResult == kSendDone && !list.IsEmpty()) {
        m_bUnreachable = true;
        m_nResult = kSendTemporary;
    }
    if (!sent) return;
    if (m_evStop.Wait(0)) {
        CloseQuietly();  // no QUIT: see QuitQuietly
        return;
    }
    try {
        m_client.Quit();
    } catch (const KVL::CSocketException& e) {
        KVL::GetLogger().Warning("socket error after successful delivery: %s", KVL::CSocketException::Message(e.GetError()));
        if (m_bPrint) std::fprintf(stderr, "socket error after successful delivery: %s\n", KVL::CSocketException::Message(e.GetError()));
    } catch (const KVL::CSecurityException& e) {
        KVL::GetLogger().Warning("security error after successful delivery: %s", KVL::GetSecurityStatusText(e.GetStatus()));
        if (m_bPrint) std::fprintf(stderr, "security error after successful delivery: %s\n", KVL::GetSecurityStatusText(e.GetStatus()));
    }
    CloseQuietly();
}

void CSMTPSendThread::SendFile() {
    m_nResult = kSendDone;
    m_bRemoveFailed = false;
    m_bUnreachable = false;
    m_strUnreachable.Empty();
    m_timeUnreachableUntil = 0;
    m_bHeld = false;
    m_bLocalShortage = false;
    m_strShortOfPorts.clear();
    m_bYielded = false;
    m_bCut = false;
    m_strYieldedAt.Empty();
    m_timeStalledUntil = 0;
    std::vector<std::string> passed = std::move(m_vecPassed);
    m_vecPassed.clear();
    CMailToSend mail;
    mail.path = m_strFileName;
    mail.givenSender = mail.sender = m_strSender;
    m_strSentSender.Empty();
    if (!m_strRecipient.IsEmpty() && m_strRecipient[0] != '@') mail.recipient = m_strRecipient;
    if (!LoadMail(m_strFileName, mail.sender, mail.recipient, mail.data, mail.authSender, mail.messageId,
                  &mail.form)) {
        m_nResult = IsPassingLoadError(m_nReadError) ? kSendNotRead : kSendUnreadable;
        return;
    }
    if (!m_strRecipient.IsEmpty() && m_strRecipient[0] == '@') mail.recipient = BeforeAt(mail.recipient) + m_strRecipient;
    if (m_bLowerCaseDomain) {
        KVL::CString domain = DomainOf(mail.recipient);
        domain.MakeLower();
        mail.recipient = BeforeAt(mail.recipient) + "@" + domain;
    }

    CSmartHostList list;
    try {
        KVL::CString text;
        if (!mail.sender.IsEmpty() && !IsValidAddress(mail.sender)) {
            text.Format("sender address <%s> has bad format", mail.sender.GetBuffer());
            ThrowSMTPPermanentException(331, text);
        }
        if (mail.recipient.IsEmpty() || !IsValidAddress(mail.recipient)) {
            text.Format("recipient address <%s> has bad format", mail.recipient.GetBuffer());
            ThrowSMTPPermanentException(335, text);
        }
        KVL::CString senderDomain = DomainOf(mail.sender), recipientDomain = DomainOf(mail.recipient);
        FindSmartHost(senderDomain, recipientDomain, list);
        if (list.IsEmpty()) {
            bool backup = GetBackupDomains().Contains(recipientDomain, false);
            int result = ResolveDestination(list, backup, recipientDomain);
            if (result == kResolveTooDeep) {
                text.Format("MX resolution for domain '%s' failed, please retry later", recipientDomain.GetBuffer());
                ThrowSMTPTemporaryException(344, text);
            }
            if (result == kResolveNullMX) {
                text.Format("domain '%s' is not used for mail communication (NULL MX)", recipientDomain.GetBuffer());
                ThrowSMTPPermanentException(348, text);
            }
            if (result == kResolveBadLiteral) {
                text.Format("domain '%s' is no valid address literal", recipientDomain.GetBuffer());
                ThrowSMTPPermanentException(__LINE__, text);
            }
            if (result == kResolveNoFamily) {
                text.Format("address literal '%s' cannot be reached: this machine has no address of its family",
                            recipientDomain.GetBuffer());
                ThrowSMTPPermanentException(__LINE__, text);
            }
            if (list.IsEmpty()) {
                text.Format("MX resolution for domain '%s' failed, no valid MX returned", recipientDomain.GetBuffer());
                ThrowSMTPTemporaryException(352, text);
            }
        }
    } catch (const CSMTPTemporaryException& e) {
        WriteTranscript(e, m_strFileName, nullptr, mail.recipient);
        ReportFailure("mail <%s> failed with temporary SMTP error: %s", mail.messageId.GetBuffer(),
                      e.GetLastEntryLine().GetBuffer());
        m_nResult = kSendTemporary;
        return;
    } catch (const CSMTPPermanentException& e) {
        WriteTranscript(e, m_strFileName, nullptr, mail.recipient);
        ReportFailure("mail <%s> failed with permanent SMTP error: %s", mail.messageId.GetBuffer(),
                      e.GetLastEntryLine().GetBuffer());
        m_nResult = kSendPermanent;
        return;
    }

    WalkHosts(list, mail, std::move(passed));
    list.RemoveAll();
}
