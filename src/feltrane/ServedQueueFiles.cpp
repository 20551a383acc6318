// The local agent's side of the record of files served (CServedFiles): a delivered queue
// file that stays, and the recipients served of one that could not be rewritten.
#include <cerrno>
#include <set>
#include <string>

#include "LocalAgent.h"
#include "common/ExceptionLog.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

void CLocalAgent::RemoveDelivered(const KVL::CString& path) {
    try {
        KVL::CFile::Delete(path);
    } catch (const KVL::CFileException& e) {
        std::string error = e.DescribeError(errno);
        LogCaughtException(e, "LocalAgent", 146);
        // Delivered: recorded as such before anything else, so that no listing, after a
        // stop and start neither, delivers it again.
        if (m_pServed->AddServed(path))
            KVL::GetLogger().Error("could not remove delivered mail \"%s\" (error %s): recorded as delivered, it is "
                                   "not delivered again and is removed once it can be",
                                   path.GetBuffer(), error.c_str());
        return;
    }
    m_pServed->Forget(path);
}

bool CLocalAgent::LeaveOutServed(CMail& mail, const KVL::CString& path) {
    std::set<std::string> served = m_pServed->ServedRecipients(path);
    if (served.empty()) return true;
    CHeaderLines left;
    for (CHeaderLines::CIterator it(mail.m_lstRecipients); it.HasNext(); it.Advance())
        if (served.count(std::string(it.Current())) == 0) left.AddTail(it.Current());
    KVL::GetLogger().Info("mail '%s': %d recipients served at an earlier try are left out", path.GetBuffer(),
                          mail.m_lstRecipients.GetCount() - left.GetCount());
    mail.m_lstRecipients = std::move(left);
    return !mail.m_lstRecipients.IsEmpty();
}
