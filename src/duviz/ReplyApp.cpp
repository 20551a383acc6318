// CReplyApp: the command line, the template, one answer per mail file and the three
// outputs (standard output, a file, the sending client).
#include "duviz/ReplyApp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/Address.h"
#include "common/AnswerRecord.h"
#include "common/AutoReply.h"
#include "common/Encoding.h"
#include "common/FileList.h"
#include "common/HeaderBlock.h"
#include "common/MailHlpr.h"
#include "common/WrittenAddress.h"
#include "duviz/ReplyText.h"
#include "duviz/SendingClient.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

const char* const kBanner = "Tolvane Mail-Duviz-Tool 5.00.6003.1\n---------------------------------\n\n";

const char* const kUsage =
    "Usage: DUVIZ <mailfile(s)> -t <template> [-o <output>] [-to <addr>] [-b full|header]|[-q <n>] [-h] [-ib] [-k] "
    "[-s]\n\n  <mailfile(s)>:\n      mailfile(s) which should be sent to the destination SMTP server\n  -t <template>:\n"
    "      mailfile which should be used as template for the answer\n  -o <output>:\n      directs output to a file\n"
    "  -q <n>:\n      quote n bytes of original mail (default n=500)\n  -b full|header:\n"
    "      bounce full original mail or header\n  -h:\n      template doesn't include header\n  -ib:\n"
    "      sends reply, also when precedence is bulk\n  -k:\n      don't delete mailfile and template after "
    "processing\n  -s:\n      run silent, don't show product and version information\n  -to <addr>:\n"
    "      use given address instead of recipient-field in header\n";

using KVL::EOptionValue;

// "-o" as the last word sends through the sending client, "-b" as the last word reports
// the full mail (the delivery agent's reports); a reply quotes, a report attaches.
const KVL::CCommandLineSpec kCommandLine{
    .program = "duviz",
    .places = {{"<mailfile(s)>"}},
    .options = {{"-t", EOptionValue::required},
                {"-o", EOptionValue::unlessLast},
                {"-to", EOptionValue::required},
                {"-b", EOptionValue::unlessLast},
                {"-q", EOptionValue::required},
                {"-h"},
                {"-ib"},
                {"-k"},
                {"-s"}},
    .rules = {{KVL::COptionRule::notWith, "-b", {"-q"}}},
    .help = true,
};

// The record of an account's replies is kept in the folder of the mails it answers: one
// reply per sender within a week, and so many within an hour to anyone (the account's
// MaxRepliesPerHour), so that a responder that answers from a new address each time cannot
// keep the account answering.
constexpr CAnswerLimits kReplyLimits{7 * 24 * 60 * 60, 1, 1, kDefaultAnswersPerHour};
// The account's key for the replies to anyone within an hour, in the "config" beside the
// mails it answers.
const char* const kRepliesPerHourKey = "MaxRepliesPerHour";

// A failure that passes: a full or read-only disk, memory or open files short, an I/O error,
// a mail's lock held by another past the wait.
bool IsPassingError(int error) { return IsPassingLoadError(error) || error == EROFS; }

// Message on standard error and the same text as an error log line.
void Fail(const char* text) {
    std::fprintf(stderr, "error: %s\n", text);
    KVL::GetLogger().Error("%s", text);
}

void LocalTime(std::tm& local) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
}

// The texts of an output that cannot be opened, by the system error it gave.
void ReportOpenFailure(int error) {
    switch (error) {
    case ENOENT: Fail("file or path not found"); break;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        Fail("tried to open read-only file for writing, or file\x92s sharing mode does not allow specified "
             "operations, or given path is directory");
        break;
    case EEXIST: Fail("_O_CREAT and _O_EXCL flags specified, but filename already exists"); break;
    case EINVAL: Fail("invalid oflag or pmode argument"); break;
    default: break;
    }
}

// Writes every piece to a descriptor; after a failure the rest is dropped and the error kept.
class CDescriptorSink : public IByteSink {
public:
    explicit CDescriptorSink(int fd) : m_fd(fd) {}
    void Put(const char* data, std::size_t size) override {
        while (size > 0 && m_nError == 0) {
            ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_nError = n < 0 ? errno : EIO;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    int GetError() const { return m_nError; }

private:
    int m_fd;
    int m_nError = 0;
};

// A header value of raw 8-bit bytes goes out as encoded words: a header holds ASCII.
KVL::CString EncodedHeaderValue(const KVL::CString& value, const char* charset, const char* name) {
    bool ascii = true;
    for (unsigned i = 0; i < value.GetLength(); ++i)
        if (static_cast<unsigned char>(value[i]) >= 0x80) ascii = false;
    if (ascii) return value;
    std::string text = TextToUtf8(std::string(value.GetBuffer(), value.GetLength()), charset);
    return EncodeHeaderText(text.c_str(), "utf-8", std::strlen(name));
}

}  // namespace

bool CReplyApp::Produce(const Producer& produce, IByteSink& sink) {
    // An answer the delivery agent would not read again is not written: its header block
    // (a long subject answered, as encoded words where it is 8-bit) is measured on the way.
    CHeaderBlockGuard guard(sink, CMessage::kMaxHeaderBlockRead);
    try {
        produce(guard);
    } catch (const KVL::CFileException& e) {
        std::fprintf(stderr, "error: could not read the mail: %s\n", e.GetName());
        KVL::GetLogger().Error("could not read the mail: %s(SysError=%s) at %s:%d", e.GetName(),
                               e.DescribeError().c_str(),
                               e.GetFile(), e.GetLine());
        m_bLater = IsPassingError(e.GetLibError());
        return false;
    }
    m_bTooLarge = guard.IsOver();
    if (m_bTooLarge) ReportTooLarge();
    return !m_bTooLarge;
}

void CReplyApp::ReportTooLarge() {
    std::fprintf(stderr, "error: the answer's header block would be larger than %zu bytes, not sent\n",
                 CMessage::kMaxHeaderBlockRead);
    KVL::GetLogger().Error("the answer's header block would be larger than %zu bytes, not sent",
                           CMessage::kMaxHeaderBlockRead);
}

CReplyApp::~CReplyApp() { KVL::CFile::CloseUnlocked(m_nRunLock); }

CReplyApp::RunHold CReplyApp::HoldRun() {
    if (HasOption("-k")) return RunHold::held;
    // A lock of the open file description, which the flock the template's reader takes
    // leaves alone. One that cannot be opened for it (a read-only disk, where the run could
    // not remove its files either) is read without; its reader says why it is unread.
    int fd = ::open(m_strTemplatePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) return RunHold::held;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        int error = errno;
        ::close(fd);
        std::fprintf(stderr, "error: another run answers with \"%s\" now (%s), tried again later\n",
                     m_strTemplatePath.GetBuffer(), std::strerror(error));
        KVL::GetLogger().Warning("another run answers with \"%s\" now (%s), tried again later",
                                 m_strTemplatePath.GetBuffer(), std::strerror(error));
        return RunHold::busy;
    }
    // Locked after a run that held it: that run handed the answer over and removed the files.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(m_strTemplatePath, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        KVL::CFile::CloseUnlocked(fd);
        std::printf("note: \"%s\" was answered by another run\n", m_strTemplatePath.GetBuffer());
        KVL::GetLogger().Notice("\"%s\" was answered by another run", m_strTemplatePath.GetBuffer());
        return RunHold::gone;
    }
    // Held until the program ends.
    m_nRunLock = fd;
    return RunHold::held;
}

void CReplyApp::RemoveFiles(const char* mailPath) {
    if (HasOption("-k")) return;
    for (const char* path : {m_strTemplatePath.GetBuffer(), mailPath}) {
        try {
            KVL::CFile::Delete(path);
        } catch (const KVL::CFileException&) {
        }
    }
}

bool CReplyApp::WriteOutputFile(const char* path, const Producer& produce) {
    struct stat status;
    if (::stat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
        ReportOpenFailure(EISDIR);
        return false;
    }
    // Written aside and renamed in: a reader of the folder (the delivery agent's queue
    // scan) sees no reply or the whole reply, never a part of it.
    KVL::CString temp;
    temp.Format("%s.%d.tmp", path, static_cast<int>(::getpid()));
    int fd = KVL::CFile::CreateFresh(temp, O_WRONLY, 0600);
    if (fd < 0) {
        int error = errno;
        if (IsPassingError(error)) NoteFailure(error);
        else ReportOpenFailure(error);
        return false;
    }
    CDescriptorSink sink(fd);
    CBlockSink block(sink);
    if (!Produce(produce, block)) {
        ::close(fd);
        ::unlink(temp);
        return false;
    }
    block.Flush();
    errno = sink.GetError();
    bool written = sink.GetError() == 0 && ::fsync(fd) == 0;
    int error = errno;
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temp, path) == 0) return true;
    error = errno ? errno : error;
    ::unlink(temp);
    std::fprintf(stderr, "error: could not write \"%s\": %s\n", path, std::strerror(error));
    KVL::GetLogger().Error("could not write \"%s\": %s", path, std::strerror(error));
    m_bLater = IsPassingError(error);
    return false;
}

void CReplyApp::NoteFailure(int error) {
    std::fprintf(stderr, "error: the answer could not be written for now: %s\n", std::strerror(error));
    KVL::GetLogger().Error("the answer could not be written for now: %s", std::strerror(error));
    m_bLater = true;
}

bool CReplyApp::PipeToSendingClient(const Producer& produce, const char* recipients) {
    // The sending client takes its input from memory.
    std::string text;
    CStringSink sink(text);
    if (!Produce(produce, sink)) return false;
    HandOver outcome = HandToSendingClient(text, recipients);
    // Not sent: the caller keeps the answered mail for a later attempt.
    m_bLater = outcome == HandOver::later;
    return outcome == HandOver::done;
}

bool CReplyApp::Deliver(const Producer& produce, const char* recipients) {
    bool hasOutput = HasOption("-o");
    const char* output = GetOption("-o");
    if (!hasOutput) {
        if (std::fflush(stdout) != 0) return false;
        CDescriptorSink sink(STDOUT_FILENO);
        CBlockSink block(sink);
        if (!Produce(produce, block)) return false;
        block.Flush();
        return sink.GetError() == 0;
    }
    return output != nullptr ? WriteOutputFile(output, produce) : PipeToSendingClient(produce, recipients);
}

CReplyApp::Outcome CReplyApp::Answer(const char* path, const CMail& pristine, unsigned& counter) {
    CMail mail;
    // A mail without Date is quoted without one, not with the time it is read.
    mail.m_strDate.Empty();
    // The body stays in its file: a reply quotes the start of its text, a report attaches
    // it in pieces.
    errno = 0;
    if (!mail.LoadKeepingBody(path)) {
        int error = errno;
        if (mail.IsHeaderTooLarge()) {
            // The reader has logged it with the limit.
            std::fprintf(stderr, "error: the header block of \"%s\" is larger than %zu bytes, not answered\n", path,
                         CMessage::kMaxHeaderBlockRead);
            return Outcome::refused;
        }
        // Not read for now (open files, memory, a lock held too long): answered later.
        if (IsPassingError(error)) {
            std::fprintf(stderr, "error: could not open file \"%s\" for now: %s\n", path, std::strerror(error));
            KVL::GetLogger().Error("could not open file \"%s\" for now: %s", path, std::strerror(error));
            return Outcome::later;
        }
        std::fprintf(stderr, "error: could not open file \"%s\"\n", path);
        KVL::GetLogger().Error("could not open file \"%s\"", path);
        return Outcome::skipped;
    }
    bool report = HasOption("-b");
    KVL::CString precedence = mail.m_strPrecedence;
    precedence.Trim();
    if (precedence.CompareNoCase("bulk") == 0 && !HasOption("-ib")) {
        std::printf("note: precedence is just bulk, reply not necessary\n");
        KVL::GetLogger().Notice("precedence is just bulk, reply not necessary");
        RemoveFiles(path);
        return Outcome::done;
    }
    // An answer to a given address (the postmaster's copy of a bounce) needs no sender to
    // go back to.
    // It is read as every address written as one: "Postmaster <pm@x>" is pm@x, and what
    // names several or none gets nothing, never each piece of it.
    const char* given = GetOption("-to");
    KVL::CString givenTo;
    if (given != nullptr && ReadWrittenAddress(given, AddressSource::line, givenTo) != WrittenAddress::one) {
        std::printf("error: -to \"%s\" names no single address\n", given);
        KVL::GetLogger().Error("-to \"%s\" names no single address, no %s sent", given, report ? "report" : "reply");
        return Outcome::fail;
    }
    const char* to = given != nullptr ? givenTo.GetBuffer() : nullptr;
    KVL::CString sender;
    SenderForm form = mail.GetAnswerAddress(sender);
    if (form == SenderForm::null && to == nullptr) {
        std::printf("warning: no sender found, cannot duviz\n");
        KVL::GetLogger().Warning("no sender found, cannot reply");
        RemoveFiles(path);
        return Outcome::fail;
    }
    // Neither every address of a list nor the first of it: whoever wrote the mail file
    // would choose who gets the answer. Told once for the mail.
    if (form == SenderForm::notOne && to == nullptr) {
        KVL::CString why = DescribeNotOneSender(mail);
        std::printf("warning: %s, cannot duviz\n", why.GetBuffer());
        KVL::GetLogger().Warning("%s, no %s sent", why.GetBuffer(), report ? "report" : "reply");
        // A report's caller keeps the mail it could not report.
        if (report) return Outcome::fail;
        RemoveFiles(path);
        return Outcome::skipped;
    }
    // Gives the record's count back when the reply is not sent after all.
    std::function<void()> giveBack;
    // The sending client's pipe carries the delivery agent's bounces, from the null sender;
    // automatic replies go to a file.
    bool toSendingClient = HasOption("-o") && GetOption("-o") == nullptr;
    if (!report && !toSendingClient) {
        // Automatic replies never answer what is automatic itself: two responders would
        // otherwise answer each other for ever.
        KVL::CString why = WhyNoAutoReply(mail, HasOption("-ib"));
        if (!why.IsEmpty()) {
            std::printf("note: %s, reply not necessary\n", why.GetBuffer());
            KVL::GetLogger().Notice("%s, reply not necessary", why.GetBuffer());
            RemoveFiles(path);
            return Outcome::skipped;
        }
        // One reply per sender within some days: a responder that answers every mail and
        // does not mark its answers gets one reply, not one for each of its own.
        KVL::CString recipient = to != nullptr ? KVL::CString(to) : sender;
        const char* slash = std::strrchr(path, '/');
        KVL::CString folder = slash != nullptr ? KVL::CString(path, static_cast<unsigned>(slash - path + 1))
                                               : KVL::CString(".");
        // A folder without an account "config" keeps the default. One that cannot be read
        // is no reason for the default, which could lift the account's lower cap: a
        // passing failure (a writer's lock, memory, open files) is answered later.
        KVL::CConfigFile account;
        KVL::CString configPath = KVL::CFile::CombinePath("config", folder);
        errno = 0;
        if (!account.Load(configPath) && errno != ENOENT) {
            int error = errno != 0 ? errno : EIO;
            bool forGood = error == EISDIR || error == EINVAL || error == ELOOP;
            std::fprintf(stderr, "error: account settings \"%s\" not read%s: %s, no reply sent%s\n",
                         configPath.GetBuffer(), forGood ? "" : " for now", std::strerror(error),
                         forGood ? "" : " for now");
            KVL::GetLogger().Error("account settings \"%s\" not read%s: %s, no reply to <%s>%s",
                                   configPath.GetBuffer(), forGood ? "" : " for now", std::strerror(error),
                                   recipient.GetBuffer(), forGood ? "" : " for now");
            return forGood ? Outcome::fail : Outcome::later;
        }
        CAnswerLimits limits = kReplyLimits;
        limits.nPerHour = ReadAnswersPerHour(account, kRepliesPerHourKey);
        CAnswerRecord record(KVL::CFile::CombinePath(kAutoReplyRecordName, folder), limits);
        // The From counts as well: a responder may send each answer from another envelope sender.
        KVL::CString from;
        NormalizeAddress(mail.m_strFromAddress, from);
        switch (record.Take(recipient, false, CRecordClock(), from)) {
        case CAnswerRecord::Result::granted: break;
        case CAnswerRecord::Result::addressDone:
            std::printf("note: <%s> was answered within the last days, reply not necessary\n", recipient.GetBuffer());
            KVL::GetLogger().Notice("<%s> was answered within the last days, reply not necessary",
                                    recipient.GetBuffer());
            RemoveFiles(path);
            return Outcome::skipped;
        case CAnswerRecord::Result::allDone:
            // Logged once an hour for each sender by the record.
            std::printf("note: %d replies went out within the hour (%s), no reply to <%s>\n", limits.nPerHour,
                        kRepliesPerHourKey, recipient.GetBuffer());
            RemoveFiles(path);
            return Outcome::skipped;
        case CAnswerRecord::Result::unusable:
            // A lock held by another run, a full disk: answered once the record can be used.
            // Something else at its name (a folder, a FIFO) waits for an administrator.
            if (record.IsRefusedForGood()) {
                std::fprintf(stderr, "error: answer record \"%s\" %s, no reply sent\n", record.GetPath().GetBuffer(),
                             record.GetError().GetBuffer());
                return Outcome::fail;
            }
            std::fprintf(stderr, "error: answer record \"%s\" %s, no reply sent for now\n",
                         record.GetPath().GetBuffer(), record.GetError().GetBuffer());
            return Outcome::later;
        }
        // Counted before it is written: one that cannot be written after all counts no
        // more, so that its next try is not refused for it.
        giveBack = [path = record.GetPath(), limits, recipient, from] {
            CAnswerRecord(path, limits).GiveBack(recipient, false, CRecordClock(), from);
        };
    }

    // Each answer starts from the template as loaded.
    CMail reply(pristine);
    std::tm local{};
    LocalTime(local);
    reply.m_strMessageID.Format("%04d%02d%02d%02d%02d%02d%04u%04ld@%s", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, counter++,
                                static_cast<long>(::syscall(SYS_gettid)), m_localHost.m_strHostName.GetBuffer());
    reply.SetRecipients(to != nullptr ? to : sender.GetBuffer());
    // A reply goes from the null sender (RFC 3834): nothing about it comes back to the
    // account, and a responder that answers the envelope sender does not answer it.
    if (!report) {
        reply.m_strEnvelopeFrom.Empty();
        reply.m_strReturnPath.Empty();
    }
    if (!reply.m_strSubject.IsEmpty()) {
        reply.m_strSubject =
            EncodedHeaderValue(reply.m_strSubject, pristine.m_strCharset, "Subject");
    } else {
        // A subject of raw 8-bit bytes goes back as encoded words: a header holds ASCII.
        std::string subject = TextToUtf8(std::string("Re: ") + mail.m_strSubject.GetBuffer(), nullptr);
        reply.m_strSubject = EncodeHeaderText(subject.c_str(), "utf-8", std::strlen("Subject"));
    }
    // A reply needs a From: without one in the template it comes from the account the
    // answered mail was delivered for.
    if (!report && reply.m_strFromAddress.IsEmpty() && !mail.m_lstRecipients.IsEmpty())
        reply.SetFromAddress(mail.m_lstRecipients.GetHead());

    // An answer past the limit before its text is made is refused here, not after making
    // it: an 8-bit subject answered as encoded words takes about three times its bytes.
    CCountingSink head;
    reply.WriteHeaderBlock(head, CMessage::modeEnvelope);
    if (head.GetCount() > CMessage::kMaxHeaderBlockRead) {
        ReportTooLarge();
        return Outcome::refused;
    }

    Producer produce;
    if (report) {
        const char* kind = GetOption("-b");
        bool full = kind == nullptr || strcasecmp(kind, "full") == 0;
        KVL::CString boundary;
        boundary.Format("%04d%02d%02d%02d%02d%02d%04d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(::getpid()));
        produce = [&, full, boundary](IByteSink& sink) {
            WriteReport(reply, mail, full, boundary, m_localHost.m_strHostName, sink);
        };
    } else {
        if (!toSendingClient && FindHeaderValue(reply, "Auto-Submitted").IsEmpty())
            reply.AddHeaderLine(kAutoRepliedHeader);
        std::size_t quoteBytes = m_nQuote < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(m_nQuote);
        produce = [&, quoteBytes](IByteSink& sink) { WriteReply(reply, mail, quoteBytes, sink); };
    }
    m_bTooLarge = false;
    m_bLater = false;
    KVL::CString answerTo = reply.m_lstRecipients.IsEmpty() ? KVL::CString() : reply.m_lstRecipients.GetHead();
    if (!Deliver(produce, answerTo)) {
        if (m_bTooLarge) return Outcome::refused;
        if (!m_bLater) return Outcome::fail;
        if (giveBack) giveBack();
        return Outcome::later;
    }
    RemoveFiles(path);
    return Outcome::answered;
}

int CReplyApp::Run() {
    if (ShowBannerOrUsage(kBanner, kUsage)) return 0;
    if (m_argc < 4) {
        std::fputs("error: not enough parameters, use -? for help\n", stderr);
        return 1;
    }
    if (!ReadCommandLine(kCommandLine) || !GetNumberOption("-q", -LLONG_MAX, LLONG_MAX, 500LL, m_nQuote)) return 1;
    const char* kind = GetOption("-b");
    if (kind != nullptr && strcasecmp(kind, "full") != 0 && strcasecmp(kind, "header") != 0) {
        std::fprintf(stderr, "error: -b needs full or header, not \"%s\", use -? for help\n", kind);
        return 1;
    }
    SetLogDestination("Duviz", false);
    bool missingFolder = false;
    bool loaded = LoadProgramConfig("dranmoor.cfg", &missingFolder);
    if (missingFolder) {
        Fail("could not find MAILCONFIGDIR in environment");
        return 1;
    }
    // Its lines go where the mail servers' go: the reports and notes of a delivery agent's
    // run belong in the same log as the agent's own.
    if (loaded) {
        ConfigureLogDestination("Duviz");
    } else {
        std::printf("warning: could not load Dranmoor configuration\n");
        KVL::GetLogger().Warning("could not load Dranmoor configuration");
    }
    KVL::CStringList files;
    if (!GetFileList(m_argv[1], files)) {
        Fail("no files found");
        return 1;
    }
    const char* templatePath = GetOption("-t");
    if (templatePath == nullptr) {
        Fail("no template secified");
        return 1;
    }
    m_strTemplatePath = templatePath;
    switch (HoldRun()) {
    case RunHold::busy:
        return kAnswerLaterExitCode;
    case RunHold::gone:
        return 0;
    case RunHold::held:
        break;
    }
    CMail pristine;
    errno = 0;
    if (!(HasOption("-h") ? pristine.LoadRaw(templatePath) : pristine.Load(templatePath, false))) {
        int error = errno;
        if (!pristine.IsHeaderTooLarge() && IsPassingError(error)) {
            std::fprintf(stderr, "error: template not read for now: %s\n", std::strerror(error));
            KVL::GetLogger().Error("template not read for now: %s", std::strerror(error));
            return kAnswerLaterExitCode;
        }
        Fail(pristine.IsHeaderTooLarge() ? "template not read: its header block is too large" : "template not found");
        return 1;
    }
    m_localHost.Resolve();

    unsigned counter = 0;
    bool refused = false;
    for (KVL::CStringList::CIterator it(files); it.HasNext();) {
        KVL::CString path = it.Next();
        Outcome outcome = Answer(path, pristine, counter);
        if (outcome == Outcome::done) return refused ? 1 : 0;
        if (outcome == Outcome::fail) return 1;
        if (outcome == Outcome::later) return kAnswerLaterExitCode;
        if (outcome == Outcome::refused) refused = true;
    }
    return refused ? 1 : 0;
}

int CReplyApp::GetFailureExitCode() const { return kAnswerLaterExitCode; }

namespace {
CReplyApp g_app;
}
