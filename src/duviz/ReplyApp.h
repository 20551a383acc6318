// The reply program: answers mail files with a reply built from a template mail file, or
// with -b with a delivery status report that goes to the local SMTP server through the
// sending client.
#pragma once
#include <functional>
#include <string>

#include "common/ByteSink.h"
#include "common/LocalHost.h"
#include "common/Message.h"
#include "common/CommonConsoleApp.h"

class CReplyApp : public CCommonConsoleApp {
public:
    ~CReplyApp() override;
    int Run() override;
    // What escapes the run (a lock folder that cannot be used, memory short) passes: the
    // caller tries again later.
    int GetFailureExitCode() const override;
    // Writes the answer into the sink it is given.
    using Producer = std::function<void(IByteSink&)>;

private:
    // done: the run ends with 0 (bulk mail); fail: it ends with 1; later: not answered for
    // a reason that passes, the run ends with kAnswerLaterExitCode.
    // refused: a mail not read, or not answered, for the size of a header block; the others
    // are answered, the run ends with 1.
    enum class Outcome { answered, skipped, refused, done, fail, later };
    Outcome Answer(const char* path, const CMail& pristine, unsigned& counter);
    // Without -k the template and the answered mail are this run's own, removed once the
    // answer is handed over: the run holds the template locked until it ends, so that a
    // run started again on the same files while an earlier one still hands the answer over
    // (its caller stopped or killed meanwhile) sends nothing twice. busy: another run holds
    // it; gone: the run that held it answered, nothing is left to do.
    enum class RunHold { held, busy, gone };
    RunHold HoldRun();
    // Removes the template and the answered mail unless -k.
    void RemoveFiles(const char* mailPath);
    // Writes the answer to where -o says; false (reported) when that failed, with
    // m_bLater set when for a reason that passes. recipients: for the messages.
    bool Deliver(const Producer& produce, const char* recipients);
    // Runs produce into sink; false (reported) when reading the answered mail failed or
    // the answer's header block is too large (m_bTooLarge).
    bool Produce(const Producer& produce, IByteSink& sink);
    void ReportTooLarge();
    bool WriteOutputFile(const char* path, const Producer& produce);
    bool PipeToSendingClient(const Producer& produce, const char* recipients);
    // A failure of a system call that passes (a full or read-only disk, memory, open files):
    // reported, m_bLater set.
    void NoteFailure(int error);

    KVL::CString m_strTemplatePath;
    long long m_nQuote = 500;  // -q: bytes of the mail quoted, below 0 all of it
    CLocalHost m_localHost;
    bool m_bTooLarge = false;  // the last answer was not sent for the size of its header block
    bool m_bLater = false;     // the last answer was not sent for a reason that passes
    int m_nRunLock = -1;       // the template's lock, held for the run (HoldRun)
};
