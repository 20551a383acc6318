// Sequence sets of IMAP4 commands ("1,3:5,7:*"), read into ranges and resolved against a
// mailbox's sequence numbers or UIDs.
#pragma once
#include <string_view>
#include <vector>

// One range of a set; 0 stands for "*". Read as written: nFirst may be above nLast.
struct Range {
    unsigned nFirst;
    unsigned nLast;
};

// False for a text that is not a sequence set: empty pieces, 0, words, numbers beyond
// 32 bits. Then ranges is empty and the command answers BAD.
bool ParseSequenceSet(std::string_view text, std::vector<Range>& ranges);

enum class ESequenceResolve { Ok, OutOfRange };

// The message sequence numbers of the set, ascending and each once, for a mailbox of
// count mails ("*" is count; 5:2 is 2:5). OutOfRange when a number names no mail; "*"
// in an empty mailbox names nothing.
ESequenceResolve ResolveSequenceNumbers(const std::vector<Range>& ranges, unsigned count,
                                        std::vector<unsigned>& numbers);
// The positions (0-based) of the mailbox's UIDs (ascending) that the UID set names ("*" is
// the highest UID); UIDs without a mail are skipped, as RFC 3501 asks.
void ResolveUIDs(const std::vector<Range>& ranges, const std::vector<unsigned>& uids, std::vector<unsigned>& positions);
