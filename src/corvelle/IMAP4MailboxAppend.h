// An APPEND literal on its way into a mailbox: received into a hidden file of the target
// folder without any lock, then moved into place by CIMAP4Mailbox::AddMail. A literal
// that never completes never becomes a mail: the destructor removes the file.
#pragma once
#include <cstdint>
#include <functional>

#include "common/Defaults.h"
#include "common/HeaderBlock.h"
#include "kvl/CFile.h"
#include "kvl/CSimpleString.h"

class CIMAP4Mailbox;

class CIMAP4IncomingMail {
public:
    // Reads up to length bytes into buffer; the count read, 0 when the connection closed.
    using Receiver = std::function<int(char* buffer, int length)>;

    explicit CIMAP4IncomingMail(CIMAP4Mailbox* mailbox);
    // Removes the file unless AddMail took it.
    ~CIMAP4IncomingMail();
    CIMAP4IncomingMail(const CIMAP4IncomingMail&) = delete;
    CIMAP4IncomingMail& operator=(const CIMAP4IncomingMail&) = delete;

    // Creates the hidden file (".append.<unique>.tmp" in the folder, mode 0600).
    bool Create();
    // Once the mail's header block has grown past Defaults::kMaxHeaderBlock, the rest is
    // dropped: such a mail is refused (IsHeaderTooLarge).
    bool Write(const void* data, std::size_t length);
    bool IsHeaderTooLarge() const { return m_header.IsOver(); }
    // Receives exactly size bytes through receive into the file. False when the
    // connection closed first ("connection closed unexpectedly while receiving mail to be
    // appended") or the file could not be written.
    bool Receive(std::int64_t size, const Receiver& receive);
    // Sets the file's write and access times (the internal date); false when it failed.
    bool SetDate(std::int64_t seconds);
    // Starts writing the file's data out without waiting, so that a later Finish of many
    // files in a row waits less.
    void StartSync();
    // Syncs the file (its data and size); several files may be synced at once from
    // several threads. Finish then only closes it.
    bool Sync();
    // Syncs and closes the file; AddMail calls it when the caller has not.
    bool Finish();

    const KVL::CString& GetPath() const { return m_strPath; }
    std::int64_t GetSize() const { return m_nSize; }
    // The system error of the first step on the file that failed (0: none failed).
    int GetError() const { return m_nError; }
    // Called by CIMAP4Mailbox::AddMail once the file has its mail name.
    void Taken() { m_bTaken = true; }

private:
    CIMAP4Mailbox* m_pMailbox;
    int m_fd = -1;
    KVL::CString m_strPath;
    std::int64_t m_nSize = 0;
    bool m_bSynced = false;
    bool m_bFinished = false;
    bool m_bTaken = false;
    int m_nError = 0;
    CHeaderBlockMeter m_header{Defaults::kMaxHeaderBlock};
};
