// The local host's canonical name and first IPv4 address, from its own host name.
#include "common/LocalHost.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Looks up the machine's own host name for IPv4 only and keeps the canonical name and address of
// the first result.
void CLocalHost::Resolve() {
    char name[256];
    if (gethostname(name, sizeof(name)) != 0) {
        m_strHostName = "unknown";
        m_strAddress = "0.0.0.0";
        return;
    }
    // Ensures a terminating NUL even if gethostname filled the whole buffer.
    name[sizeof(name) - 1] = 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
        // If the lookup fails, the bare host name is kept with a zero address.
        m_strHostName = name;
        m_strAddress = "0.0.0.0";
        return;
    }
    m_strHostName = result->ai_canonname ? result->ai_canonname : "";
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    if (result->ai_addr && result->ai_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    }
    m_strAddress = text;
    freeaddrinfo(result);
}
