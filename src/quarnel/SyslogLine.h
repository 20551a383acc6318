// One line of a log file: the time stamp, the sender's address and the datagram's text.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "kvl/CSimpleString.h"

namespace Syslog {

// The datagram's text as it is filed: the received bytes up to the first NUL, trailing
// white space removed, control bytes escaped (so no sender can start a line of its own).
// A datagram longer than the received bytes (fullLength > length) is marked as cut.
KVL::CString DatagramText(const char* data, int length, int fullLength);

// "Feb 3 14:05:09" of the local time of now, or with milliseconds
// "2024-02-28 14:05:09.042" of the local clock read when called.
KVL::CString TimeStamp(bool withMilliseconds, std::int64_t now);

// Dotted decimal for IPv4, the compressed form for IPv6, "*ADDR_UNKNOWN*" otherwise.
KVL::CString AddressText(const sockaddr* address);

// "<time stamp> <address> <text>" and CR LF.
KVL::CString FormatLine(const KVL::CString& timeStamp, const KVL::CString& address, const KVL::CString& text);

}  // namespace Syslog
