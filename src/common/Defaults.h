// Default folders and file names of the suite, in one place.
#pragma once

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
}  // namespace Defaults
