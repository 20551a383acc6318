// A delivery thread: takes the outgoing folder's mail files from the remote agent, sends
// each over SMTP and decides by the result: done, retry later, give up and bounce, or move
// the file to the error folder.
#pragma once
#include <cstdint>
#include <string>

#include "MailAges.h"
#include "RemoteAgent.h"
#include "common/Message.h"
#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"
#include "smtpclient/SMTPSendThread.h"

// What the result of a send is reported with: the mail itself is not held during the send.
struct CSentEnvelope {
    KVL::CString recipient;
    KVL::CString resentFor;
};

class CSMTPDeliveryThread : public CSMTPSendThread {
public:
    // ages: shared by the threads of the agent, and outlives them.
    CSMTPDeliveryThread(CRemoteAgent* agent, CMailAges* ages, const char* errorDir, const char* outgoingDir);
    ~CSMTPDeliveryThread() override;

    // Sends the current file and handles the result; false: move it to the error folder.
    bool SendAndHandle();
    // Handles the result of a send of the mail at path: done, retry later, give up; false:
    // move it to the error folder.
    bool HandleResult(const CSentEnvelope& envelope, const char* path, const KVL::CFileStatus& status);
    // Gives the mail up: the reply program mails the transcript back to the sender (and a
    // copy to the postmaster), now or, when that fails for a reason that passes, later from
    // the runs that hold the mail meanwhile. False when no report is due (a null sender):
    // the mail is then moved to the error folder.
    bool Bounce(const char* mailPath);

    bool WaitFinished(KVL::DWORD ms) { return m_evFinished.Wait(ms); }

protected:
    void Run() override;
    // Ends the rest of a thread with nothing to do as well as its send.
    void OnStop() override;
    // One mail exchanger has one send at a time until it takes a mail, and then as many
    // as there are threads, until a send to it fails.
    bool BeginHost(const std::string& address) override;
    void EndHost(const std::string& address, bool delivered) override;
    // A mail whose exchanger held the thread a whole time-out, or whose try was cut short
    // for other mail, goes back in line, unless it is old enough to be given up: then this
    // try walks all its exchangers first, and is not cut.
    bool MayPutOff() override;
    std::int64_t PortsFreeAt(const std::string& address) override;
    // A mail sent whose file could not be removed: recorded in the agent's record of
    // files served (CServedFiles), over a restart too.
    bool RecordSentFile(const char* path) override;

private:
    bool IsRunning() { return m_evRunning.Wait(0) && !m_evStop.Wait(0); }
    // Sends the current file and handles the result, parking it when that fails.
    void Serve();
    // Moves the mail (and its transcript) into the error folder; with m_strParkReason set,
    // reports it to its sender.
    void MoveToErrorFolder();
    // The mail at path could not be read for a shortage that passes (err): it waits for
    // the next round, neither parked nor given up.
    bool PutOffUnread(const char* path, int err);
    // An outgoing file names one recipient: one that names several is replaced by one file
    // per recipient, each sent, retried and bounced on its own. False when the copies
    // could not be written (the file then waits for the next round).
    bool SplitRecipients(const char* path);

    // Why the current file is parked, for its sender's report; empty: no report (the
    // report was tried already, or cannot be).
    KVL::CString m_strParkReason;
    KVL::CString m_strParkStatus;

    // The current mail's time in the outgoing folder, in real time (CMailAges).
    std::int64_t MailAge() const;

    CRemoteAgent* m_pRemoteAgent;
    CMailAges* m_pMailAges;
    // What the agent sees of this thread's sends (registered with it while this lives).
    CSendWatch m_watch;
    KVL::CString m_strCurrent;
    std::int64_t m_nBornAt = 0;  // the current mail's birth on the boot clock (CMailAges::BornAt)
    KVL::CString m_strErrorDir;
    KVL::CString m_strOutgoingDir;
};
