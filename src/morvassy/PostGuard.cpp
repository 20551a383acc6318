// CPostGuard: the record's verdict on a list mail, the reports and the owner's notice.
#include "morvassy/PostGuard.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "common/Address.h"
#include "common/AutoReply.h"
#include "kvl/CLogger.h"

namespace {

// What a notice repeats of a mail from outside, cut short.
KVL::CString Echo(const KVL::CString& text) {
    // Text up to kMaxAddressLength characters is kept whole; longer text is cut to that length and
    // "..." is added, so a notice never repeats a long header from outside in full.
    return text.GetLength() <= kMaxAddressLength ? text : text.Left(kMaxAddressLength) + "...";
}

// The repeat period is in seconds, so dividing by the seconds of a day gives whole days, rounded
// down: a period of 604800 seconds gives 7.
constexpr int kRepeatDays = static_cast<int>(CPostRecord::kRepeatPeriod / (24 * 60 * 60));

}  // namespace

// The list is held by reference and must outlive the guard; its settings give both hourly caps to
// the record, with the class defaults of 30 and 200 as the fallback values.
CPostGuard::CPostGuard(const CMailList& list, const char* domain)
    : m_list(list), m_strDomain(domain),
      m_record(list.GetPostRecordPath(), list.GetPositiveInt("MaxPostsPerHour", kDefaultPostsPerHour),
               list.GetPositiveInt("MaxListPostsPerHour", kDefaultListPostsPerHour)) {}

bool CPostGuard::Admit(const CMail& mail, const char* mailPath, const char* owner, const char* batchFolder) {
    KVL::CString from;
    // The From address is normalized first, so differently written forms of one sender count
    // against the same hourly cap.
    NormalizeAddress(mail.m_strFromAddress, from);
    // Take both decides and counts: the record keeps the mail's Message-ID with batchFolder, the
    // normalized From and the envelope sender.
    CPostRecord::Result result = m_record.Take(mail.m_strMessageID, from, mail.m_strEnvelopeFrom, CRecordClock(),
                                                  batchFolder);
    const char* id = mail.m_strMessageID;
    const char* sender = mail.m_strEnvelopeFrom;
    KVL::CString name = m_list.GetName();
    // Only distribute returns true. Repeated, held and listHeld are reported and then leave the
    // switch for the owner's notice. Unusable returns at once.
    switch (result) {
    case CPostRecord::Result::distribute: return true;
    case CPostRecord::Result::repeated:
        std::fprintf(stderr, "error: Mail <%s> was distributed to the list within the last %d days, not distributed "
                     "again.\n", id, kRepeatDays);
        KVL::GetLogger().Warning("mail <%s> from <%s> was distributed to list '%s' within the last %d days: not "
                                 "distributed again", id, sender, name.GetBuffer(), kRepeatDays);
        break;
    case CPostRecord::Result::held: {
        // The reopening time the record gives is printed as a time of day, so a held sender knows
        // when mail flows again.
        KVL::CString until = RecordTimeOfDay(m_record.GetReopening());
        std::fprintf(stderr, "error: <%s> sent %d mails to the list within the hour, mail held until %s.\n",
                     m_record.GetHeldSender().GetBuffer(), m_record.GetPostsPerHour(), until.GetBuffer());
        KVL::GetLogger().Warning("mail <%s> from <%s> held: <%s> sent %d mails to list '%s' within the hour (until "
                                 "%s)", id, sender, m_record.GetHeldSender().GetBuffer(), m_record.GetPostsPerHour(),
                                 name.GetBuffer(), until.GetBuffer());
        break;
    }
    case CPostRecord::Result::listHeld: {
        KVL::CString until = RecordTimeOfDay(m_record.GetReopening());
        std::fprintf(stderr, "error: The list distributed %d mails within the hour, mail held until %s.\n",
                     m_record.GetListPostsPerHour(), until.GetBuffer());
        KVL::GetLogger().Warning("mail <%s> from <%s> held: list '%s' distributed %d mails within the hour (until %s)",
                                 id, sender, name.GetBuffer(), m_record.GetListPostsPerHour(), until.GetBuffer());
        break;
    }
    // When the record cannot be read or written, nothing is distributed and the owner gets no
    // notice; the reason goes only to standard error and the log.
    case CPostRecord::Result::unusable:
        std::fprintf(stderr, "error: record \"%s\" %s, not distributed.\n", m_record.GetPath().GetBuffer(),
                     m_record.GetError().GetBuffer());
        KVL::GetLogger().Error("record \"%s\" %s: mail <%s> from <%s> not distributed to list '%s'",
                               m_record.GetPath().GetBuffer(), m_record.GetError().GetBuffer(), id, sender,
                               name.GetBuffer());
        return false;
    }
    // Only the first refusal of its kind notifies the owner, so a flood of held or repeated mails
    // brings one notice instead of one per mail.
    if (m_record.IsFirstRefusal()) TellOwner(mail, mailPath, owner, result);
    return false;
}

void CPostGuard::TellOwner(const CMail& mail, const char* mailPath, const char* owner, CPostRecord::Result result) {
    // With no owner configured, the refusal is only reported and logged.
    if (owner == nullptr || *owner == 0) return;
    KVL::CString name = m_list.GetName();
    KVL::CString text;
    // Every field taken from the incoming mail is passed through Echo; the file path is the list's
    // own and is shown whole.
    text.Format("The list '%s' did not distribute this mail:\r\n\r\n  Message-ID: <%s>\r\n  Sender: <%s>\r\n"
                "  Subject: %s\r\n  File: %s\r\n\r\n",
                name.GetBuffer(), Echo(mail.m_strMessageID).GetBuffer(), Echo(mail.m_strEnvelopeFrom).GetBuffer(),
                Echo(mail.m_strSubject).GetBuffer(), mailPath);
    KVL::CString reason;
    // The final else covers listHeld, because Admit returns before this call for distribute and
    // unusable.
    if (result == CPostRecord::Result::repeated)
        reason.Format("The list distributed a mail with this Message-ID within the last %d days: it came back, "
                      "perhaps through another list or a forward that sends it to the list again. Further copies are "
                      "refused without another notice.\r\n",
                      kRepeatDays);
    else if (result == CPostRecord::Result::held)
        reason.Format("<%s> sent %d mails to the list within the hour, the most one sender may send "
                      "(MaxPostsPerHour). Its mails are held until %s without another notice; the files stay for "
                      "you to send on.\r\n",
                      Echo(m_record.GetHeldSender()).GetBuffer(), m_record.GetPostsPerHour(),
                      RecordTimeOfDay(m_record.GetReopening()).GetBuffer());
    else
        reason.Format("The list distributed %d mails within the hour, the most it sends (MaxListPostsPerHour). "
                      "Mails to it are held until %s without another notice; the files stay for you to send "
                      "on.\r\n",
                      m_record.GetListPostsPerHour(), RecordTimeOfDay(m_record.GetReopening()).GetBuffer());
    KVL::CString subject;
    // Only a repeated mail is called "not distributed again"; both cap refusals are called "held".
    subject.Format("List '%s': mail %s", name.GetBuffer(),
                   result == CPostRecord::Result::repeated ? "not distributed again" : "held");
    KVL::CString id;
    // The Message-ID is built from the current second, the process id and the list's domain, in
    // the same form as the list command answers.
    id.Format("%lld.%d.notice@%s", static_cast<long long>(std::time(nullptr)), static_cast<int>(::getpid()),
              m_strDomain.GetBuffer());
    CMail notice = MakeAutomaticMail(KVL::CString("MAILER-DAEMON@") + m_strDomain, owner, subject, text + reason, id,
                                     "Auto-Submitted: auto-generated");
    // The notice is written straight into the list's queue folder through a writer of its own,
    // separate from any batch of member copies.
    CListQueueWriter writer(m_list.GetQueueFolder(), 0);
    writer.Write(notice);
}
