// Default folders and file names of the suite, in one place.
#pragma once
#include <cstddef>

namespace Defaults {
inline constexpr const char* kQueueFolder = "/var/spool/tolvane/queue";
inline constexpr const char* kSpoolFolder = "/var/spool/tolvane/spool";
inline constexpr const char* kFilteredFolder = "/var/spool/tolvane/filtered";
inline constexpr const char* kErrorFolder = "/var/spool/tolvane/error";
inline constexpr const char* kOutgoingFolder = "/var/spool/tolvane/outgoing";
inline constexpr const char* kInterceptedFolder = "/var/spool/tolvane/intercepted";
inline constexpr const char* kListsFolder = "/var/spool/tolvane/lists";
inline constexpr const char* kSyslogFolder = "/var/log/tolvane";
// Environment variable naming the configuration folder of every program.
inline constexpr const char* kConfigDirVariable = "MAILCONFIGDIR";
// Environment variable overriding the DNS server ("address" or "address:port").
inline constexpr const char* kDnsServerVariable = "MAILDNSSERVER";
// Most bytes of a mail's header block (its lines through the empty line) that the servers
// take (SMTP DATA, IMAP APPEND): a larger block is refused as it arrives, never held.
inline constexpr std::size_t kMaxHeaderBlock = 4 * 1024 * 1024;
// Most bytes of the header block of a mail file that a program reads: the limit above and
// room for the lines the suite adds on the way (envelope, Received, list and report fields).
inline constexpr std::size_t kMaxStoredHeaderBlock = kMaxHeaderBlock + 256 * 1024;
}  // namespace Defaults
