// Mails the delivery agent parks in the error folder after it had accepted them: each is
// kept under a name of its own, its reason is logged, and its sender hears of it once.
#pragma once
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

// An empty mail file (name in folder) is parked once its writer is done with it (settle
// says so) and still empty; kind names the folder in the log line ("queue", "outgoing").
void ParkEmptyFile(CQueueSettle& settle, const char* name, const char* folder, const char* errorDir,
                   const char* kind);

// Tells the sender of the mail at path (parked in errorDir) in a delivery status report
// that its recipients were not served and why (status: the enhanced status code; givenUp:
// it could not be delivered in time, rather than never). None for a null sender or for a
// report itself, none when bounces are disabled.
void ReportParkedMail(const char* path, const char* reason, const char* status, const char* errorDir,
                      bool givenUp = false);

// Addresses for one log line: "a, b, c and 9997 more" (the first kShownAddresses).
constexpr int kShownAddresses = 3;
KVL::CString SummariseAddresses(const KVL::CStringList& addresses);
KVL::CString SummariseAddresses(const CHeaderLines& addresses);
