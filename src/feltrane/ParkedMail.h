// Mails the delivery agent parks in the error folder after it had accepted them: each is
// kept under a name of its own, its reason is logged, and its sender hears of it once.
#pragma once
#include <functional>
#include <memory>

#include "AnswerQueue.h"
#include "QueueSettle.h"
#include "common/HeaderLines.h"
#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

// Moves the file at path into errorDir under name, or under name with a number when a
// mail parked earlier holds that name. The path it now has; a file exception when it
// could not be moved (it then stays where it was).
KVL::CString ParkInErrorFolder(const char* path, const char* name, const char* errorDir);
// A free path for name in errorDir (name itself, else numbered); empty when none is found.
KVL::CString FreeErrorPath(const char* name, const char* errorDir);
// Parks the file at path in errorDir under name, numbered when a name is taken, as a second
// name of it: the file at path stays (copied where the folders lie on different file
// systems). A name there that is that file already is taken as it, so that a mail is
// parked once. The path it has there; empty (errno set) when that failed.
KVL::CString ParkSecondName(const char* path, const char* name, const char* errorDir);
// Gives the file at source the second name target (a copy, with source's times, written
// aside and renamed in, where the file system has no second names or target lies on
// another). True when target is that file, also when it was already; false with errno
// otherwise (EEXIST: another file stands there).
bool GiveSecondName(const char* source, const char* target);
// Whether both paths name one file.
bool IsSameFile(const char* a, const char* b);
// Makes the folder's entries (names given, removed) last over a crash.
void SyncFolder(const char* folder);

// An empty mail file (name in folder) is parked once its writer is done with it (settle
// says so) and still empty; kind names the folder in the log line ("queue", "outgoing").
void ParkEmptyFile(CQueueSettle& settle, const char* name, const char* folder, const char* errorDir,
                   const char* kind);

// Tells the sender of the mail at path (parked in errorDir) in a delivery status report
// that its recipients were not served and why (status: the enhanced status code; givenUp:
// it could not be delivered in time, rather than never). None for a null sender or for a
// report itself, none when bounces are disabled.
// A report that cannot be begun for now waits in the report queue, kept over a restart.
void ReportParkedMail(const char* path, const char* reason, const char* status, const char* errorDir,
                      bool givenUp = false);
// The parked mails' reports not begun yet in errorDir at the agent's start, each handed to found.
void FindParkedReports(const char* errorDir, const std::function<void(std::unique_ptr<IAnswerJob>)>& found);
// Removes the note that keeps the report of the parked mail at path not begun yet; false
// (errno set) when it stays. A report's run goes only once it is gone: a note that stayed
// after the report was sent would make it again at the next start.
bool RemoveReportNote(const char* path);

// Addresses for one log line: "a, b, c and 9997 more" (the first kShownAddresses).
constexpr int kShownAddresses = 3;
KVL::CString SummariseAddresses(const KVL::CStringList& addresses);
KVL::CString SummariseAddresses(const CHeaderLines& addresses);
