// The list sender's guard against mail that comes back or floods the list: a mail whose
// Message-ID the list distributed within the last days, from a sender past the list's
// MaxPostsPerHour, or past the list's MaxListPostsPerHour, goes to no member. The refusal
// is reported and the owner told once.
#pragma once
#include <memory>

#include "common/MailList.h"
#include "common/PostRecord.h"

class CPostGuard {
public:
    // Mails one sender may send to a list within an hour unless MaxPostsPerHour says
    // otherwise: more than a person writes to one list.
    static constexpr int kDefaultPostsPerHour = 30;
    // Mails a list distributes within an hour unless MaxListPostsPerHour says otherwise:
    // more than a lively discussion brings.
    static constexpr int kDefaultListPostsPerHour = 200;

    // domain: the list's domain, the right side of the notices' From and Message-ID.
    CPostGuard(const CMailList& list, const char* domain);

    // Whether the mail (not a bounce) may go to the members; counted when it may, its
    // Message-ID for the queue batch in batchFolder (CPostRecord::Take). A refusal goes to
    // standard error and the log; the first of its kind is told to owner (none when
    // empty), and the mail file stays where it is for the owner.
    bool Admit(const CMail& mail, const char* mailPath, const char* owner, const char* batchFolder);

private:
    void TellOwner(const CMail& mail, const char* mailPath, const char* owner, CPostRecord::Result result);

    const CMailList& m_list;
    KVL::CString m_strDomain;
    CPostRecord m_record;
};
