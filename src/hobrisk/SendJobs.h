// The sending client's -mx mode: each file on its own send job to the mail exchangers of
// its recipient, several jobs at a time.
#pragma once
#include "kvl/CList.h"
#include "kvl/CProtocolRange.h"
#include "kvl/CSimpleString.h"

struct CSendJobSettings {
    int m_nSlots = 5;
    bool m_bKeep = false;
    const char* m_pszFqdn = nullptr;
    const char* m_pszLocalHost4 = nullptr;
    const char* m_pszLocalHost6 = nullptr;
    const char* m_pszSender = nullptr;
    const char* m_pszRecipient = nullptr;
    int m_nTimeout = 300;
    bool m_bStartTls = true;
    KVL::CProtocolRange m_dwProtocols;
};

// Sends every file of the list; the highest result of the jobs (0: all sent).
int RunSMTPSendJobs(KVL::CStringList& files, const CSendJobSettings& settings);
