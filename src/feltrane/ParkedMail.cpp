// Parking a mail in the error folder and reporting it to its sender.
#include "ParkedMail.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "DeliveryPrograms.h"
#include "common/ExceptionLog.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

// Enough for any number of mails parked under one name before an administrator looks.
constexpr int kMaxNumberedNames = 10000;

KVL::CString NumberedName(const char* name, int n) {
    if (n == 1) return name;
    KVL::CString text = name;
    bool eml = text.GetLength() > 4 && text.Right(4) == ".eml";
    KVL::CString stem = eml ? text.Left(text.GetLength() - 4) : text;
    KVL::CString numbered;
    numbered.Format("%s-%d.eml", stem.GetBuffer(), n);
    return numbered;
}

}  // namespace

KVL::CString FreeErrorPath(const char* name, const char* errorDir) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        KVL::CString target = KVL::CFile::CombinePath(NumberedName(name, n), errorDir);
        if (!KVL::CFile::Exists(target)) return target;
    }
    return KVL::CString();
}

KVL::CString ParkInErrorFolder(const char* path, const char* name, const char* errorDir) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        KVL::CString target = KVL::CFile::CombinePath(NumberedName(name, n), errorDir);
        if (KVL::CFile::RenameNoReplace(path, target)) return target;
        if (errno == EEXIST) continue;
        // Another file system: copied over, under a name nothing holds.
        if (errno != EXDEV) break;
        if (KVL::CFile::Exists(target)) continue;
        KVL::CFile::Rename(path, target);
        return target;
    }
    KVL::ThrowFileException("ParkedMail", __LINE__, -1, KVL::ErrnoToSystemError(errno ? errno : EEXIST));
}

namespace {
template <typename List>
KVL::CString Summarised(const List& addresses) {
    KVL::CString text;
    int count = addresses.GetCount();
    for (int i = 0; i < count && i < kShownAddresses; ++i) {
        if (i > 0) text += ", ";
        text += addresses.GetAt(i);
    }
    if (count > kShownAddresses) {
        KVL::CString more;
        more.Format(" and %d more", count - kShownAddresses);
        text += more;
    }
    return text;
}
}  // namespace

KVL::CString SummariseAddresses(const KVL::CStringList& addresses) { return Summarised(addresses); }

KVL::CString SummariseAddresses(const CHeaderLines& addresses) { return Summarised(addresses); }

void ReportParkedMail(const char* path, const char* reason, const char* status, const char* errorDir, bool givenUp) {
    if (KVL::GetConfig().GetInt("Bounce.Disable", 0) != 0) return;
    std::string recipients;
    KVL::CString id, sender, summary;
    {
        // Let go before the transcript is written, which reads the mail again: a large
        // header is not held twice.
        CMail mail;
        errno = 0;
        if (!mail.Load(path, true)) {
            KVL::GetLogger().Error("no delivery report for \"%s\": it cannot be read (errno=%d)", path, errno);
            return;
        }
        // One line each, in one pass: a parked file may name 100,000.
        for (CHeaderLines::CIterator it(mail.m_lstRecipients); it.HasNext(); it.Advance()) {
            if (!recipients.empty()) recipients += "\r\n";
            recipients += it.Current();
        }
        id = mail.m_strMessageID;
        sender = mail.m_strEnvelopeFrom;
        summary = SummariseAddresses(mail.m_lstRecipients);
    }
    if (recipients.empty()) recipients = "(no envelope recipient)";
    if (givenUp) WriteGiveUpTranscript(path, recipients.c_str(), reason);
    else WriteRefusalTranscript(path, recipients.c_str(), reason, status);
    KVL::CString transcript = KVL::CString(path) + ".err";
    // The mail and the transcript stay in the error folder for the administrator.
    if (SendFailureReport(path, transcript, errorDir, true))
        KVL::GetLogger().Notice("delivery report for mail <%s> from <%s> to <%s> sent", id.GetBuffer(),
                                sender.GetBuffer(), summary.GetBuffer());
}

void ParkEmptyFile(CQueueSettle& settle, const char* name, const char* folder, const char* errorDir,
                   const char* kind) {
    KVL::CString path = KVL::CFile::CombinePath(name, folder);
    if (settle.Look(name, path.GetBuffer()) != CQueueSettle::State::still) return;
    struct stat status {};
    if (::lstat(path, &status) != 0 || status.st_size != 0) return;  // gone, or written meanwhile
    try {
        KVL::CString parked = ParkInErrorFolder(path, name, errorDir);
        KVL::GetLogger().Error("%s file '%s' is empty, placing in error as \"%s\"", kind, path.GetBuffer(),
                               parked.GetBuffer());
    } catch (const KVL::CFileException& e) {
        LogCaughtException(e, "ParkedMail", __LINE__);
    }
}
