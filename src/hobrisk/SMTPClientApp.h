// The SMTP sending client: mail files (or one mail from standard input) to one server over
// one connection, or with -mx each to the mail exchangers of its recipients.
#pragma once
#include "common/CommonConsoleApp.h"
#include "common/LockFile.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// Exit codes besides those of the batch and of the send jobs.
enum : int {
    kExitUsage = 0,
    kExitParameters = 21,
    kExitLocked = 22,
    kExitStdinFile = 29,
    kExitSockets = 31,
};

class CSMTPClientApp : public CCommonConsoleApp {
public:
    int Run() override;

private:
    // The single-instance lock "Hobrisk.pid" in the current folder; false when another
    // instance holds it or the name is not a regular file (a planted link).
    bool LockInstance() { return m_lockFile.Create("Hobrisk.pid"); }
    // Stores standard input as a mail file in the current folder; false when it cannot
    // be created or written.
    bool ReadStandardInput(KVL::CString& path);
    // Reads the numbers of -p, -tout, -q and -sz, each within what the sending uses; false
    // (said on standard error) when one is missing, no number or out of range.
    bool ReadNumbers();
    // The files of the pattern that pass the size filter of -sz.
    bool BuildFileList(const char* pattern, KVL::CStringList& files);
    int RunSendJobs(KVL::CStringList& files);
    int RunBatch(KVL::CStringList& files);

    CLockFile m_lockFile{"Hobrisk"};
    // -ap, taken off the command line at the start.
    KVL::CString m_strPassword;
    bool m_bPassword = false;
    int m_nPort = 25;
    int m_nTimeout = 300;     // seconds
    int m_nSlots = 5;         // -mx: mails sent at once
    long long m_nSizeKB = 0;  // -sz: above it, below its absolute value when negative, 0 all
};
