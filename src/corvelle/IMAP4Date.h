// The date texts of IMAP4: the SEARCH date (1-Feb-2024), the Date header of a mail, the
// APPEND date-time (01-Feb-2024 10:00:00 +0100), and INTERNALDATE as FETCH writes it.
#pragma once
#include <ctime>
#include <string>

// Midnight at the start of the day in local time (daylight saving as it was on that day).
// False for a text that is not a date: unknown month, a day the month lacks, a year that
// is not four digits, anything left over.
bool ParseImapDate(const char* text, std::time_t& result);
// RFC 5322 date ("Thu, 1 Feb 2024 10:00:00 +0100", weekday and seconds optional, old
// zone names read); the instant the header means. False when it cannot be read.
bool ParseHeaderDate(const char* text, std::time_t& result);
// The day of a Date header as written, time and zone disregarded (the SENT search keys):
// midnight at its start in local time, as ParseImapDate gives.
bool ParseHeaderDay(const char* text, std::time_t& result);
// IMAP date-time, without its quotes; the instant it means with its zone.
bool ParseImapDateTime(const char* text, std::time_t& result);
// "01-Feb-2024 10:00:00 +0100": local time with the zone of that moment (daylight saving
// and zones of whole minutes included).
std::string FormatInternalDate(std::time_t time);
