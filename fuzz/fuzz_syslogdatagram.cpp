// Syslog datagrams as any sender may send them: the priority, the facility and severity
// names and the filed text must take any bytes, and the text must stay one line without
// control bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarnel/SyslogLine.h"
#include "quarnel/SyslogRouting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kReceived = 512;
    std::size_t length = std::min(size, kReceived);
    std::string received(reinterpret_cast<const char*>(data), length);
    int priority = Syslog::ParsePriority(received.c_str());
    const char* facility = Syslog::FacilityName(priority);
    const char* severity = Syslog::SeverityName(priority);
    if (facility == nullptr || severity == nullptr || *severity == 0) std::abort();

    KVL::CString text = Syslog::DatagramText(received.data(), static_cast<int>(length), static_cast<int>(size));
    for (unsigned i = 0; i < text.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) std::abort();
    }
    // A datagram longer than what was read says so.
    if (size > kReceived && std::strstr(text.GetBuffer(), " [cut at 512 of ") == nullptr) std::abort();
    return 0;
}
