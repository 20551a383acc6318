// The mails of a mailbox as the IMAP4 collector learns them from "UID FETCH <first>:*",
// checked against the mailbox's count so that a mail the server leaves out is never taken
// for one collected; and UID sets ("1:3,7") as IMAP writes them.
#pragma once
#include <string>
#include <utility>
#include <vector>

// One FETCH response of the list, as read.
struct CIMAP4ListRow {
    unsigned number = 0;   // message sequence number
    unsigned uid = 0;      // 0: no UID item, or one that is no UID
    long long size = -1;   // RFC822.SIZE; -1: none, or no number
    bool deleted = false;  // flagged \Deleted
};

struct CIMAP4ListedMail {
    unsigned uid = 0;
    long long size = -1;  // -1: not given, or given twice with two values
    bool deleted = false;
};

struct CIMAP4Listing {
    std::vector<CIMAP4ListedMail> mails;  // the UIDs from first on, ascending, each once
    // Empty, or why the list may leave out mails from first on (which, nothing tells).
    std::string fault;
    unsigned unlisted = 0;  // messages the list is short of, where it can count them
    // From a later UID on: the message below the lowest one listed (or the last message,
    // when none is), whose UID must lie below first, or the list left out the first new
    // mails; 0 when nothing is to be asked (from UID 1, or the list holds a UID below first).
    unsigned probe = 0;
};

// The list from rows, the FETCH responses of the answer in the order read. exists: the
// mailbox's count (its last EXISTS); expunged: the answer told of mails expunged meanwhile,
// so its message numbers no longer fit the count.
CIMAP4Listing MakeListing(const std::vector<CIMAP4ListRow>& rows, unsigned first, unsigned exists, bool expunged);
// The server's answer for the listing's probe: the UID of that message (0: none told). A
// UID from first on means the list left mails out; so does no answer.
void CheckProbe(CIMAP4Listing& listing, unsigned first, unsigned uid);

// Ascending, non-overlapping ranges of UIDs.
using CUidRanges = std::vector<std::pair<unsigned, unsigned>>;

// "1:3,7" of ascending UIDs.
std::string FormatUidSet(const std::vector<unsigned>& uids);
std::string FormatUidSet(const CUidRanges& ranges);
// The ranges of the ascending UIDs, each cut where the text of one would pass maxText.
std::vector<std::string> SplitUidSet(const std::vector<unsigned>& uids, std::size_t maxText);
// Reads a UID set of numbers and ranges ("3:1" too) into merged ranges; false for anything
// else, ranges then empty.
bool ParseUidSet(const std::string& text, CUidRanges& ranges);
bool InUidRanges(const CUidRanges& ranges, unsigned uid);
// The union of merged ranges and ascending UIDs, merged.
CUidRanges MergeUidRanges(const CUidRanges& ranges, const std::vector<unsigned>& uids);
