// The programs the delivery agent starts on delivered mail: the spam filter and the reply
// program, both taken from the agent's own folder and run with an argument vector.
#pragma once
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"
#include "kvl/Types.h"

// A started program that runs longer is killed with everything it started.
constexpr KVL::DWORD kSpamFilterTimeLimit = 120000;
constexpr KVL::DWORD kAutoReplyTimeLimit = 120000;
constexpr KVL::DWORD kSystemCallTimeLimit = 3600000;

// name in the folder of the running executable.
KVL::CString GetProgramPath(const char* name);

enum class SpamVerdict { ham, spam, failed };
// Runs "kelvoran <mail> -tag -s" in the account folder and waits for it (at most the
// time limit): the filter may rewrite the mail, so the mail must not be visible yet.
// Exit code 1 is spam, 0 not spam; anything else (no start, other code, killed) failed.
SpamVerdict RunSpamFilter(const char* mailPath, const char* accountFolder);

// Runs "duviz <mail> -t <template> -o <output> -k -s" in the account folder; the reply
// lands in output (a queue file). Waits unless async. False when it could not start.
bool RunAutoReply(const char* mailPath, const char* templatePath, const char* outputPath, const char* accountFolder,
                  bool async);

// Runs program with the arguments in folder and waits at most an hour; 0 only when it
// ran and exited with 0, else its exit code or the system error of the failure.
KVL::DWORD SystemCall(const char* program, const KVL::CStringList& arguments, const char* folder);

// Mails a delivery status report built from the failure transcript back to the mail's
// sender through the reply program run in folder (with the whole original when
// Bounce.Attachment is on, else its header), and a copy with the original's header to
// Postmaster.To when that is set (Bounce.Bulk). keep: the reply program leaves the mail and the
// transcript in place, else it removes both. False when nothing was sent to the sender's
// side: a run failed, or the null sender and no postmaster.
bool SendFailureReport(const char* mailPath, const char* transcript, const char* folder, bool keep);
