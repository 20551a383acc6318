// The recipient a Received line names in its "for" clause: the one reader of that clause,
// for every program that takes a recipient from it (the collectors' -re, the SMTP client
// engine for a mail file that names no envelope recipient).
#pragma once
#include <string>
#include <string_view>

class CHeaderLines;

// The address of the "for" clause of one Received value: the value after the clause word
// "for" (any case) at the top level (not in a comment, a quoted string or as the value of
// another clause such as "id for"), up to the ";" of the date. found is true when the value
// has a "for" clause; the address is empty unless it holds one valid address, bare or in
// angle brackets (a source route in them dropped), and nothing after it but further
// clauses (a list is not taken).
std::string ReceivedForAddress(std::string_view received, bool& found);

// The address of the "for" clause of the first of the Received values (newest first) that
// has one; empty when none has one, or when that clause holds no one valid address (an
// older line is not read instead).
std::string ReceivedForRecipient(const CHeaderLines& received);
