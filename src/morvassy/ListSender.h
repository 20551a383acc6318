// The mailing-list sender: distributes one mail file to the members of one list, one
// queue file per member, after the checks of the list's settings.
#pragma once
#include <memory>
#include <vector>

#include "common/MailList.h"
#include "common/CommonConsoleApp.h"

class CListSenderApp : public CCommonConsoleApp {
public:
    int Run() override;

private:
    // The checks, the header changes and one queue file per recipient; false when the
    // mail is refused or a copy could not be written.
    bool Distribute(CMailList& list, const char* mailPath);
    // Whether the list's checks let the mail through (reasons on standard error).
    bool Admit(const CMailList& list, const CMail& mail) const;

    // The queue writer of the distribution: its batch of copies lives until the mail file
    // is removed.
    std::unique_ptr<CListQueueWriter> m_pWriter;
    // The jobs of whole batches that this run put into the queue for runs that stopped.
    std::vector<CQueueBatch::SJob> m_recovered;
    // The list's mark on every copy: "<name>.<first local domain>".
    KVL::CString m_strListId;
    KVL::CString m_strDomain;
};

// Whether one of the mail's List-Id fields names listId (its text in angle brackets).
bool CarriesListId(const CMail& mail, const char* listId);
