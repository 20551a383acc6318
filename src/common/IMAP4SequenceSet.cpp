// Sequence sets (RFC 3501, sequence-set).
#include "common/IMAP4SequenceSet.h"

#include <algorithm>

namespace {

// "*" is read as 0. Empty text, text longer than 10 digits, a leading zero (so "0" itself), and
// any non-digit are refused. Ten digits fit in unsigned long long, so the value is checked against
// 32 bits only after reading: "4294967295" passes and "4294967296" fails.
bool ReadSeqNumber(std::string_view text, unsigned& value) {
    if (text == "*") {
        value = 0;
        return true;
    }
    if (text.empty() || text.size() > 10 || text[0] == '0') return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0xffffffffULL) return false;
    value = static_cast<unsigned>(n);
    return true;
}

// Both ends with "*" resolved, in ascending order.
void Bounds(const Range& range, unsigned star, unsigned& low, unsigned& high) {
    // Example: with star 7, the range 9:* becomes low 7, high 9.
    unsigned a = range.nFirst == 0 ? star : range.nFirst;
    unsigned b = range.nLast == 0 ? star : range.nLast;
    low = std::min(a, b);
    high = std::max(a, b);
}

}  // namespace

// Each comma-separated piece is either one number or two numbers around the first colon. "1,,2", a
// trailing comma and "1:2:3" all fail, because an empty or colon-holding side is not a number.
bool ParseSequenceSet(std::string_view text, std::vector<Range>& ranges) {
    ranges.clear();
    if (text.empty()) return false;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = text.find(',', pos);
        std::string_view piece = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        Range range;
        std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            if (!ReadSeqNumber(piece, range.nFirst)) break;
            range.nLast = range.nFirst;
        } else if (!ReadSeqNumber(piece.substr(0, colon), range.nFirst) ||
                   !ReadSeqNumber(piece.substr(colon + 1), range.nLast)) {
            break;
        }
        ranges.push_back(range);
        if (comma == std::string_view::npos) return true;
        pos = comma + 1;
    }
    // A failed parse never leaves a partial list behind.
    ranges.clear();
    return false;
}

// Spans are sorted by their low ends, and next holds the lowest number still free, so overlaps
// produce no duplicates. Example: 4:7 and 3:5 give 3,4,5, then 6,7.
ESequenceResolve ResolveSequenceNumbers(const std::vector<Range>& ranges, unsigned count,
                                        std::vector<unsigned>& numbers) {
    numbers.clear();
    std::vector<std::pair<unsigned, unsigned>> spans;
    for (const Range& range : ranges) {
        // In an empty mailbox, a range with "*" at either end is dropped entirely rather than
        // reported. A range without "*" still fails the check against count.
        if (count == 0 && (range.nFirst == 0 || range.nLast == 0)) continue;
        unsigned low, high;
        Bounds(range, count, low, high);
        if (high > count) return ESequenceResolve::OutOfRange;
        spans.emplace_back(low, high);
    }
    std::sort(spans.begin(), spans.end());
    unsigned next = 1;  // the lowest number not yet taken
    for (const auto& span : spans) {
        for (unsigned n = std::max(span.first, next); n <= span.second; ++n) numbers.push_back(n);
        if (span.second + 1 > next) next = span.second + 1;
    }
    return ESequenceResolve::Ok;
}

// "*" is the last UID, and uids must be ascending for lower_bound to work. Example: uids {2,5,9}
// and "20:*" give span 9:20, so only position 2 is named.
void ResolveUIDs(const std::vector<Range>& ranges, const std::vector<unsigned>& uids, std::vector<unsigned>& positions) {
    positions.clear();
    if (uids.empty()) return;
    unsigned highest = uids.back();
    std::vector<std::pair<unsigned, unsigned>> spans;
    for (const Range& range : ranges) {
        unsigned low, high;
        Bounds(range, highest, low, high);
        spans.emplace_back(low, high);
    }
    std::sort(spans.begin(), spans.end());
    // i is the index of the first UID not yet given out. Example: uids {2,5,9} and spans 1:5 and
    // 3:9: the first span gives 0 and 1 with i=2, and the second searches from 2 and gives only 2.
    std::size_t i = 0;
    for (const auto& span : spans) {
        // The UIDs are ascending: each span continues where the one before stopped.
        auto from = std::lower_bound(uids.begin() + static_cast<std::ptrdiff_t>(i), uids.end(), span.first);
        for (auto it = from; it != uids.end() && *it <= span.second; ++it) {
            positions.push_back(static_cast<unsigned>(it - uids.begin()));
            i = static_cast<std::size_t>(it - uids.begin()) + 1;
        }
        // A span that matched nothing still moves i past the UIDs below its start.
        if (static_cast<std::size_t>(from - uids.begin()) > i) i = static_cast<std::size_t>(from - uids.begin());
    }
}
