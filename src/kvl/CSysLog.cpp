// Syslog datagrams over IPv4 UDP, one socket per line so that threads never share one.
#include "kvl/CSysLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kvl/CException.h"

namespace KVL {

namespace {
const char* const kFile = "KVL/CSysLog";

// Index times 8 is the facility value; the empty entries are never chosen.
const char* const kFacilities[24] = {"",       "kern",   "user",   "mail",   "daemon", "syslog",
                                     "lpr",    "news",   "uucp",   "cron",   "authpriv", "",
                                     "",       "",       "",       "",       "local0", "local1",
                                     "local2", "local3", "local4", "local5", "local6", "local7"};

// A numeric dotted address is used without lookup; a name goes through getaddrinfo restricted to
// IPv4 and the first result is taken. Null, empty or unresolvable hosts raise a socket exception.
in_addr ResolveIPv4(const char* host) {
    in_addr address {};
    if (host == nullptr || *host == 0) ThrowSocketException(kFile, 150, 11001);
    if (inet_pton(AF_INET, host, &address) == 1) return address;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) ThrowSocketException(kFile, 155, 11001);
    address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return address;
}

// Closes the descriptor when Write leaves its block, whether after sending or through any
// exception thrown once the socket exists.
class CSocketCloser {
public:
    explicit CSocketCloser(int fd) : m_fd(fd) {}
    ~CSocketCloser() { close(m_fd); }

private:
    int m_fd;
};
}  // namespace

// Case-insensitive: "LOCAL2" matches index 18 and gives 144. The empty entries are skipped, so no
// name can match them.
int CSysLog::FacilityValue(const char* name, int defaultValue) {
    if (name == nullptr || *name == 0) return defaultValue;
    for (int i = 0; i < 24; ++i)
        if (kFacilities[i][0] != 0 && strcasecmp(kFacilities[i], name) == 0) return i * 8;
    return defaultValue;
}

const char* CSysLog::FacilityName(int value) {
    // Only multiples of 8 with an index below 24: 12 and 192 give "", and so does 0, whose entry
    // is empty.
    if (value < 0 || value % 8 != 0 || value / 8 >= 24) return "";
    return kFacilities[value / 8];
}

CSysLog::CSysLog(const char* ident, const char* facilityName, const char* host, int port)
    : CSysLog(ident, FacilityValue(facilityName, kDefaultFacility), host, port) {}

CSysLog::CSysLog(const char* ident, int facilityValue, const char* host, int port)
    : m_strIdent(ident), m_nFacility(facilityValue), m_strHost(host), m_nPort(port) {}

CSimpleString CSysLog::FormatDatagram(int level, const char* text) const {
    char safe[1024];
    // The text is first written by EscapeLogText into a 1024-byte buffer.
    EscapeLogText(text, safe, sizeof safe);
    char buffer[kMaxDatagram + 1];
    // Priority is level OR facility: level 3 with facility 16 gives "<19>".
    int n = std::snprintf(buffer, sizeof buffer, "<%d> [%04X] %s: %s", level | m_nFacility, GetLogThreadId(),
                          m_strIdent.GetBuffer(), safe);
    if (n < 0) return CSimpleString();
    // snprintf reports the untruncated length, so n is capped: a 700-byte result is cut to 512
    // bytes, which buffer holds with its NUL.
    return CSimpleString(buffer, static_cast<unsigned>(n < kMaxDatagram ? n : kMaxDatagram));
}

void CSysLog::Write(int level, const char* text, int /*reserved*/) {
    try {
        CSimpleString datagram = FormatDatagram(level, text);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) ThrowSocketException(kFile, 120, ErrnoToSocketError(errno));
        CSocketCloser closer(fd);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        // The zeroed address binds to any local address and a port the system picks.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            ThrowSocketException(kFile, 128, ErrnoToSocketError(errno));
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        // The host is resolved again on every line.
        peer.sin_addr = ResolveIPv4(m_strHost);
        peer.sin_port = htons(static_cast<unsigned short>(m_nPort));
        // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
        if (sendto(fd, datagram.GetBuffer(), datagram.GetLength(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer),
                   sizeof peer) < 0)
            ThrowSocketException(kFile, 170, ErrnoToSocketError(errno));
    } catch (const CException&) {
        // A log line that cannot be sent is dropped: there is nowhere to report it.
    }
}

}  // namespace KVL
