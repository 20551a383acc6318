// The delivery status reports of a mail given up or parked, each a run of the reply program
// on files of its own beside the mail: "<mail>.sender-report" and
// "<mail>.postmaster-report", each with its transcript "<...>.err" (second names of the mail
// and its transcript where the file system has them, else copies). The reply program
// removes a run's two files as soon as the SMTP server took its report, so a run whose
// transcript is still there is still to be sent, after a crash or a restart too, and one
// sent is never sent again; a mail with a report to its sender and one to the postmaster
// sends each once, whichever goes first.
#pragma once
#include <functional>
#include <vector>

#include "AnswerQueue.h"
#include "DeliveryPrograms.h"
#include "kvl/CSimpleString.h"

struct CReportRun {
    KVL::CString mail;  // the run's name of the mail
    KVL::CString templ;  // the run's name of its transcript: mail + ".err"
    ReportKind kind = ReportKind::sender;
    // A mail of the outgoing folder given up: its runs hold it, and a run refused for good
    // (or too old) parks it in the error folder, once whichever run it is. Otherwise the
    // mail is parked already and stays where it is.
    bool givenUp = false;
    // What log lines say of the mail ("mail <id> from <sender> to <recipients>"), from the
    // reading that made the run; empty for a run found at the start: read when needed.
    KVL::CString described;
};

// The run's name of a mail's report of kind, and back: the kind and the mail's own path of
// a run's transcript name; false when the name is none.
KVL::CString ReportRunName(const char* mailPath, ReportKind kind);
bool ParseReportRun(const KVL::CString& templatePath, CReportRun& run, KVL::CString& mailPath);

class CServedFiles;

// The record that keeps a run that was sent, but whose files could not be removed (a
// read-only disk), from being sent again after a restart: the agent's record of files
// served. Without one (null) such a run is kept from going again while the agent runs only.
void SetSentReportRecord(CServedFiles* record);

// One run as a job of the report queue: the reply program in the error folder, sent from
// the null sender through the SMTP server.
class CReportRunJob : public IAnswerJob {
public:
    CReportRunJob(const CReportRun& run, const char* errorDir);
    AnswerResult Run() override;
    bool GiveUp(const char* why) override;
    const KVL::CString& GetKey() const override { return m_run.templ; }
    std::int64_t GetFileTime() const override { return m_nFileTime; }

private:
    // A parked mail's report not begun was kept in a note beside the mail: the run goes, or
    // is dropped, only once the note is gone, else the next start would make it again.
    bool NoteGone();
    // Removes the run's two files; false when its transcript stays.
    bool Remove() const;
    // Sent before (now, or by a run before a restart): its files are only removed.
    bool WasSent();
    // Sent, and its transcript could not be removed: kept from going again, over a restart too.
    void NoteSent();
    // What a log line says of the mail: "mail <id> from <sender> to <recipients>".
    const KVL::CString& Describe();

    CReportRun m_run;
    KVL::CString m_strErrorDir;
    std::int64_t m_nFileTime = 0;
    bool m_bSent = false;  // sent, its files not yet removed
    bool m_bSentTold = false;  // a run found sent at the start was logged
    bool m_bNoteGone = false;  // the note of its parked mail is gone
};

enum class ReportStart {
    none,   // no report is due (a null sender, Bounce.Disable): nothing was made
    later,  // the runs could not be made for now (nothing is left of them)
    made,   // made and tried: sent, refused or waiting in the report queue
    kept,   // made and tried, but the given-up mail could not leave the outgoing folder
};

// Reports the mail at mailPath, whose transcript is mailPath.err, as ReportsDue says: its
// runs are made and tried at once in the calling thread; one that fails for a reason that
// passes waits in the report queue. givenUp: the mail is one of the outgoing folder given
// up, which leaves that folder into its runs (the mail and its transcript are removed
// once the runs hold them). later too when the mail's header cannot be read for now.
ReportStart ReportMail(const char* mailPath, bool givenUp, const char* errorDir);

// The report runs found in folder (the outgoing folder: givenUp), at the agent's start:
// each whole run is handed to found. A run file whose partner is missing is what a crash
// left (a run sent but not removed whole, one not made whole) and is removed. A given-up
// mail still in the outgoing folder beside the runs that hold it is removed there, so that
// it is not sent again.
void FindReportRuns(const char* folder, bool givenUp, const std::function<void(const CReportRun&)>& found);
