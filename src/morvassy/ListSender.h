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
    enum class EOutcome {
        distributed,
        notLoaded,       // the mail file could not be read
        notDistributed,  // refused, or not every copy could be queued (reasons on standard error)
    };
    // The checks, the header changes and one queue file per recipient, written by writer
    // into a batch that lives on until the mail file is removed.
    EOutcome Distribute(CMailList& list, const char* mailPath, CListQueueWriter& writer);
    // The same with the mail loaded; false when it is not distributed.
    bool Distribute(CMailList& list, const char* mailPath, CListQueueWriter& writer, CMail& mail);
    // Whether the list's checks let the mail through (reasons on standard error).
    bool Admit(const CMailList& list, const CMail& mail) const;

    // The jobs of whole batches that this run put into the queue for runs that stopped.
    std::vector<CQueueBatch::SJob> m_recovered;
    // The list's mark on every copy: "<name>.<first local domain>".
    KVL::CString m_strListId;
    KVL::CString m_strDomain;
};

// Whether one of the mail's List-Id fields names listId (its text in angle brackets).
bool CarriesListId(const CMail& mail, const char* listId);
