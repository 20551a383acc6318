// The sending client's batch mode: a list of mail files to one SMTP server, all over one
// connection per server address, the addresses tried in turn until every file is sent.
#pragma once
#include "kvl/CList.h"
#include "kvl/CProtocolRange.h"
#include "kvl/CSimpleString.h"

// Settings of a batch, filled from the command line; texts point into the argument
// vector, absent ones are null.
struct CSendBatchOptions {
    const char* m_pszServer = nullptr;
    const char* m_pszFqdn = nullptr;
    const char* m_pszLocalHost4 = nullptr;
    const char* m_pszLocalHost6 = nullptr;
    const char* m_pszSender = nullptr;
    const char* m_pszRecipient = nullptr;
    int m_nPort = 25;
    bool m_bBounce = false;
    bool m_bKeep = false;
    bool m_bTls = false;
    bool m_bStartTls = true;
    bool m_bInsecure = false;
    KVL::CProtocolRange m_dwProtocols;
    const char* m_pszUser = nullptr;
    const char* m_pszPassword = nullptr;
    int m_nTimeout = 300;
};

// Batch results: everything sent, a temporary and a permanent failure.
enum : int { kBatchDone = 0, kBatchTemporary = 9, kBatchPermanent = 19 };

// Sends the files from the head of the list; a sent file leaves the list (and the disk
// unless m_bKeep), a failed one stays with its transcript "<file>.err" beside it.
int SMTPSendBatch(KVL::CStringList& files, const CSendBatchOptions& options);
