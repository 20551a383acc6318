// What a list distributed lately, kept beside its member file: the Message-IDs of the last
// days and each sender's mails of the hour. An automaton that sends the list's mails back
// to it (an outside list that re-posts each copy, a member's responder that answers the
// list's Reply-To) is stopped after a few rounds, while a person's posts pass.
#pragma once
#include <cstdint>

#include "common/RecordFile.h"
#include "kvl/CSimpleString.h"

class CPostRecord {
public:
    // Entries the file keeps at most; past it the oldest go (CRecordEntry).
    static constexpr int kMaxEntries = 5000;
    // How long a distributed Message-ID is remembered.
    static constexpr std::int64_t kRepeatPeriod = 7 * 24 * 60 * 60;
    // The window a sender's mails are counted in.
    static constexpr std::int64_t kHour = 3600;

    enum class Result {
        distribute,  // counted: the mail goes to the members
        repeated,    // a mail with this Message-ID was distributed within kRepeatPeriod
        held,        // its sender sent postsPerHour mails within the hour already
        listHeld,    // the list distributed listPostsPerHour mails within the hour already
        unusable,    // the record cannot be read or written (GetError): nothing goes out
    };

    // postsPerHour: the mails one sender may send to the list within an hour;
    // listPostsPerHour: the mails the list distributes within an hour, from all senders.
    CPostRecord(const char* path, int postsPerHour, int listPostsPerHour, int maxEntries = kMaxEntries);

    // Whether a mail with messageId (empty: it has none; compared without letter case)
    // from the address of its From and its envelope sender (empty ones are skipped) may be
    // distributed, at the clock's time once the record is held; when it may, its
    // Message-ID is kept, each sender counted (as AddressRecordKey makes it) and the
    // list's mails of the hour. batchFolder: the folder of the queue batch (CQueueBatch)
    // that is to hold the copies; the Message-ID is kept with the batch's name and counts as
    // distributed only while that batch is not undone: a run that stopped before its batch
    // was whole leaves the mail free to run again. None: it counts at once.
    Result Take(const char* messageId, const char* from, const char* envelopeFrom, const CRecordClock& clock,
                const char* batchFolder = nullptr);
    // Forgets a Message-ID that Take kept for the batch named batchName (empty: kept without
    // one), so that a distribution that failed may be run again; one kept for another batch
    // stays. False when the record cannot be used.
    bool Forget(const char* messageId, const char* batchName);

    // After a refusal: whether it is the first of its kind (of this Message-ID; of this
    // sender, or of the list, within the hour), the one the owner is told about.
    bool IsFirstRefusal() const { return m_bFirstRefusal; }
    // After held: the sender over its limit; after held and listHeld: when mails go out
    // again, on the system clock of the run.
    const KVL::CString& GetHeldSender() const { return m_strHeldSender; }
    std::int64_t GetReopening() const { return m_nReopening; }
    int GetPostsPerHour() const { return m_nPostsPerHour; }
    int GetListPostsPerHour() const { return m_nListPostsPerHour; }

    const KVL::CString& GetPath() const { return m_record.GetPath(); }
    const KVL::CString& GetError() const { return m_record.GetError(); }

private:
    CRecordFile m_record;
    int m_nPostsPerHour;
    int m_nListPostsPerHour;
    int m_nMaxEntries;
    bool m_bFirstRefusal = false;
    KVL::CString m_strHeldSender;
    std::int64_t m_nReopening = 0;
};
