// The lines the syslog server writes into its log files.
#include "quarnel/SyslogLine.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kvl/ILogDestination.h"
#include "kvl/Ipv6Text.h"

namespace Syslog {

// A negative length counts as zero bytes. With length 10 and a NUL at offset 4, only the first 4
// bytes are kept.
KVL::CString DatagramText(const char* data, int length, int fullLength) {
    if (length < 0) length = 0;
    // The search is bounded by length, so data need not be NUL-terminated.
    const void* nul = std::memchr(data, 0, static_cast<std::size_t>(length));
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : static_cast<std::size_t>(length);
    KVL::CString text(data, static_cast<unsigned>(n));
    text.TrimRight();
    KVL::CString line = KVL::EscapeLogText(text.GetBuffer(), text.GetLength());
    // With 1024 bytes received of a 1500-byte datagram, the line ends in " [cut at 1024 of 1500
    // bytes]". 64 bytes hold any two int values.
    if (fullLength > length) {
        // Linux cuts a datagram longer than the buffer without an error: say so in the line.
        char mark[64];
        std::snprintf(mark, sizeof mark, " [cut at %d of %d bytes]", length, fullLength);
        line += mark;
    }
    return line;
}

// now is used only for the short form. The millisecond form reads the clock again, and a failed
// local-time conversion gives an empty string.
KVL::CString TimeStamp(bool withMilliseconds, std::int64_t now) {
    char text[64];
    struct tm local {};
    if (!withMilliseconds) {
        std::time_t t = static_cast<std::time_t>(now);
        if (localtime_r(&t, &local) == nullptr) return KVL::CString();
        // Month names in English whatever the locale; the day without a leading zero.
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // tm_mon is 0 to 11 and indexes the table directly.
        std::snprintf(text, sizeof text, "%s %d %02d:%02d:%02d", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec);
        return text;
    }
    timespec clock {};
    clock_gettime(CLOCK_REALTIME, &clock);
    if (localtime_r(&clock.tv_sec, &local) == nullptr) return KVL::CString();
    // Nanoseconds divided by 1000000 give 0 to 999 milliseconds, so 42000000 ns prints as "042".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(clock.tv_nsec / 1000000));
    return text;
}

KVL::CString AddressText(const sockaddr* address) {
    if (address != nullptr && address->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // A failed conversion falls through to the unknown-address text.
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) return text;
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        char text[KVL::IPV6_TEXT_SIZE];
        return KVL::Ipv6AddressToString(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text);
    }
    return "*ADDR_UNKNOWN*";
}

// The parts are joined with single spaces even when one is empty, so an empty time stamp gives a
// line that starts with a space.
KVL::CString FormatLine(const KVL::CString& timeStamp, const KVL::CString& address, const KVL::CString& text) {
    KVL::CString line = timeStamp;
    line += ' ';
    line += address;
    line += ' ';
    line += text;
    line += "\r\n";
    return line;
}

}  // namespace Syslog
