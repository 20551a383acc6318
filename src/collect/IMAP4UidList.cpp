// The IMAP4 collector's list of mails and UID sets.
#include "collect/IMAP4UidList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>

#include "common/IMAP4SequenceSet.h"

namespace {

std::string Text(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[160];
    // At most 159 characters are kept; arguments the format does not use are ignored.
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

CUidRanges RangesOf(const std::vector<unsigned>& uids) {
    CUidRanges ranges;
    for (unsigned uid : uids) {
        // A UID one above the current range extends it; the range ending at 4294967295 is never
        // extended, as +1 would wrap to 0.
        if (!ranges.empty() && ranges.back().second != 0xffffffffu && uid == ranges.back().second + 1)
            ranges.back().second = uid;
        else if (ranges.empty() || uid > ranges.back().second)
            ranges.emplace_back(uid, uid);
    }
    return ranges;
}

std::string RangeText(const std::pair<unsigned, unsigned>& range) {
    std::string text = std::to_string(range.first);
    if (range.second != range.first) text += ":" + std::to_string(range.second);
    return text;
}

// Sorts, then joins ranges that overlap or touch: (4,6),(1,3),(9,9) becomes (1,6),(9,9).
void Merge(CUidRanges& ranges) {
    std::sort(ranges.begin(), ranges.end());
    CUidRanges merged;
    for (const auto& range : ranges) {
        if (!merged.empty() &&
            (merged.back().second == 0xffffffffu || range.first <= merged.back().second + 1)) {
            merged.back().second = std::max(merged.back().second, range.second);
            continue;
        }
        merged.push_back(range);
    }
    ranges.swap(merged);
}

}  // namespace

CIMAP4Listing MakeListing(const std::vector<CIMAP4ListRow>& rows, unsigned first, unsigned exists, bool expunged) {
    CIMAP4Listing listing;
    // Only the first fault found is kept as the reason.
    auto fault = [&listing](std::string why) {
        if (listing.fault.empty()) listing.fault = std::move(why);
    };
    if (expunged) fault("mails were expunged while it was sent");
    std::map<unsigned, unsigned> uidOf;     // message number -> UID
    std::map<unsigned, unsigned> numberOf;  // UID -> message number
    std::map<unsigned, CIMAP4ListedMail> mails;
    for (const CIMAP4ListRow& row : rows) {
        // A response without its UID only counts where no other one names the message:
        // then the message is missing below.
        if (row.uid == 0) continue;
        // "n:*" holds the last message even when its UID is below n; an older message's
        // flag update may come along.
        if (row.uid < first && row.number != exists) continue;
        // Such a number cannot belong to this mailbox, so the row is counted nowhere.
        if (row.number == 0 || row.number > exists) {
            fault(Text("it names message %u of a mailbox of %u", row.number, exists));
            continue;
        }
        auto number = uidOf.emplace(row.number, row.uid);
        // Repeats of the same pair are allowed; only a second, different UID for a message, or
        // message for a UID, is a fault.
        if (!number.second && number.first->second != row.uid)
            fault(Text("it gives message %u the UIDs %u and %u", row.number, number.first->second, row.uid));
        auto uid = numberOf.emplace(row.uid, row.number);
        if (!uid.second && uid.first->second != row.number)
            fault(Text("it gives UID %u to messages %u and %u", row.uid, uid.first->second, row.number));
        // A row of the last message below first stays in the two maps for the checks below but is
        // no mail.
        if (row.uid < first) continue;
        auto mail = mails.emplace(row.uid, CIMAP4ListedMail{row.uid, row.size, row.deleted});
        if (mail.second) continue;
        CIMAP4ListedMail& known = mail.first->second;
        // Repeated rows combine: deleted if any row says so; a size fills a missing one.
        known.deleted = known.deleted || row.deleted;
        if (known.size < 0) {
            known.size = row.size;
        } else if (row.size >= 0 && row.size != known.size) {
            fault(Text("it gives UID %u two sizes", row.uid));
            // Two different sizes leave the size unknown (-1).
            known.size = -1;
        }
    }
    // Message numbers and UIDs rise together.
    unsigned last = 0;
    // uidOf runs by ascending message number, so its UIDs must rise strictly: message 3 with UID
    // 10 and message 4 with UID 8 gives "UID 8 follows UID 10".
    for (const auto& entry : uidOf) {
        if (entry.second <= last) fault(Text("UID %u follows UID %u", entry.second, last));
        last = std::max(last, entry.second);
    }
    // From UID 1 every message is listed; from a later UID the messages from the first
    // one listed to the last.
    if (first <= 1 || !uidOf.empty()) {
        // Example: first 50, lowest listed message 5, exists 9: want is 5; with 4 listed, unlisted
        // is 1.
        unsigned low = first <= 1 ? 1 : uidOf.begin()->first;
        unsigned want = exists >= low ? exists - low + 1 : 0;
        unsigned have = static_cast<unsigned>(uidOf.size());
        if (have < want) {
            listing.unlisted = want - have;
            fault(Text("it lists %u of the %u messages from message %u on", have, want, low));
        }
    }
    // Messages and UIDs rise together: the messages below one of a UID below first are no
    // new mails. Without such a one the server must tell the UID of the message below.
    if (first > 1 && listing.fault.empty()) {
        // With no rows the last message is asked about; with exists 0 this leaves probe at 0,
        // nothing to ask.
        if (uidOf.empty()) listing.probe = exists;
        else if (uidOf.begin()->second >= first && uidOf.begin()->first > 1) listing.probe = uidOf.begin()->first - 1;
    }
    // The map yields the mails by ascending UID, each once.
    for (const auto& entry : mails) listing.mails.push_back(entry.second);
    return listing;
}

void CheckProbe(CIMAP4Listing& listing, unsigned first, unsigned uid) {
    // Without a probe there is nothing to check.
    if (listing.probe == 0) return;
    if (uid == 0)
        listing.fault = Text("it does not tell the UID of message %u", listing.probe);
    else if (uid >= first) {
        // A UID from first on for a message below the lowest listed means at least that new mail
        // was left out.
        listing.fault = Text("it leaves out message %u, UID %u", listing.probe, uid);
        listing.unlisted = std::max(listing.unlisted, 1u);
    }
}

std::string FormatUidSet(const CUidRanges& ranges) {
    std::string text;
    for (const auto& range : ranges) {
        if (!text.empty()) text += ",";
        text += RangeText(range);
    }
    return text;
}

std::string FormatUidSet(const std::vector<unsigned>& uids) { return FormatUidSet(RangesOf(uids)); }

std::vector<std::string> SplitUidSet(const std::vector<unsigned>& uids, std::size_t maxText) {
    std::vector<std::string> sets;
    for (const auto& range : RangesOf(uids)) {
        std::string piece = RangeText(range);
        // A piece is packed onto the current set while the set plus comma stays within maxText; a
        // single piece longer than maxText still forms its own set.
        if (sets.empty() || sets.back().size() + 1 + piece.size() > maxText) sets.push_back(piece);
        else sets.back() += "," + piece;
    }
    return sets;
}

bool ParseUidSet(const std::string& text, CUidRanges& ranges) {
    ranges.clear();
    if (text.empty()) return true;
    std::vector<Range> set;
    if (!ParseSequenceSet(text, set)) return false;
    for (const Range& range : set) {
        // A stored set names UIDs only, never "*".
        if (range.nFirst == 0 || range.nLast == 0) {
            ranges.clear();
            return false;
        }
        // Reversed ranges are turned round: "3:1" becomes (1,3).
        ranges.emplace_back(std::min(range.nFirst, range.nLast), std::max(range.nFirst, range.nLast));
    }
    // Merging makes the ranges ascending and disjoint, as InUidRanges needs.
    Merge(ranges);
    return true;
}

bool InUidRanges(const CUidRanges& ranges, unsigned uid) {
    // Finds the first range starting above uid; only the range before it can hold uid. For
    // (1,3),(7,9): 8 is held by (7,9), while 5 is not, as (1,3) ends at 3.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(uid, 0xffffffffu));
    return after != ranges.begin() && std::prev(after)->second >= uid;
}

CUidRanges MergeUidRanges(const CUidRanges& ranges, const std::vector<unsigned>& uids) {
    CUidRanges merged = ranges;
    // The UIDs go in as ranges, and Merge joins them with the stored ones.
    for (const auto& range : RangesOf(uids)) merged.push_back(range);
    Merge(merged);
    return merged;
}
