// The programs the delivery agent starts on delivered mail: the spam filter and the reply
// program, both taken from the agent's own folder and run with an argument vector.
#pragma once
#include <vector>

#include "AnswerQueue.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/CStopSwitch.h"
#include "kvl/Types.h"

class CMail;

// Set while the agents stop (a stop or a reload), reset when they start: every program the
// delivery and answer threads wait for (the reply program, the spam filter, newmail.cmd)
// is killed at once rather than waited for, and its try counts as one that did not go.
KVL::CStopSwitch& GetProgramStop();

// A started program that runs longer is killed with everything it started.
constexpr KVL::DWORD kSpamFilterTimeLimit = 120000;
constexpr KVL::DWORD kAutoReplyTimeLimit = 120000;
constexpr KVL::DWORD kReportTimeLimit = 3600000;

// folder's newmail.cmd for its mail file (RunNewMailScript): waited for unless async, and
// then no longer than until the agent stops.
void RunNewMailHook(const char* folder, const char* file, bool async);

// name in the folder of the running executable.
KVL::CString GetProgramPath(const char* name);

enum class SpamVerdict { ham, spam, failed, stopped };
// Runs "kelvoran <mail> -tag -s" in the account folder and waits for it (at most the
// time limit): the filter may rewrite the mail, so the mail must not be visible yet.
// Exit code 1 is spam, 0 not spam; stopped when the agent stops meanwhile (the mail is
// to wait for its next try); anything else (no start, other code, killed) failed.
SpamVerdict RunSpamFilter(const char* mailPath, const char* accountFolder);

// How a run of the reply program ended: done when it exited with 0; later when it could not
// be started (a fork short of memory too), was killed (its time up, or the agent stopping:
// GetProgramStop), or ended with kAnswerLaterExitCode
// (not answered for a reason that passes); never for any other exit code, which the caller
// logs (the others are logged by the run, with the command line as it would be typed).
struct CProgramEnd {
    AnswerResult result = AnswerResult::never;
    int exitCode = 0;
    KVL::CString commandLine;  // as it would be typed; empty for a run that went
};
// Runs the reply program with the arguments in folder and waits for it (at most timeLimit ms).
CProgramEnd RunReplyProgram(const KVL::CStringList& arguments, const char* folder, KVL::DWORD timeLimit);

// The address Postmaster.To names, read as every address written as one ("Postmaster
// <pm@x>" is pm@x); empty when it is unset or names several or none (warned about).
KVL::CString PostmasterTo();

// Whom a delivery status report of the mail at path goes to: its sender, and Postmaster.To
// when that is set. A mail from the null sender, a report itself, and a mail whose sender is
// not one address get none of their own (logged here, once for the mail). None when
// Bounce.Disable is on.
// mail: the mail's header as loaded from mailPath.
enum class ReportKind { sender, postmaster };
std::vector<ReportKind> ReportsDue(const char* mailPath, const CMail& mail);
// The reply program's arguments for a report of kind on the mail at mailPath with the
// transcript templatePath: the whole original attached or its header (Bounce.Attachment;
// the postmaster's copy always the header), bulk mail too (Bounce.Bulk), sent through the
// SMTP server. Without "-k": the reply program removes both files once it is sent.
KVL::CStringList ReportArguments(ReportKind kind, const char* mailPath, const char* templatePath);
