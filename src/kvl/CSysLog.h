// The syslog sender: each line is one UDP datagram "<priority> [TID] ident: text" of at
// most 512 bytes to a syslog receiver. Failures drop the line silently.
#pragma once
#include "kvl/ILogDestination.h"

namespace KVL {

class CSysLog : public ILogDestination {
public:
    // facilityName is looked up case-insensitively in the suite's facility table; an
    // unknown name selects "user" (16).
    CSysLog(const char* ident, const char* facilityName, const char* host, int port);
    // facilityValue is already the table index times 8 ("mail" 24, "local2" 144).
    CSysLog(const char* ident, int facilityValue, const char* host, int port);
    ~CSysLog() override = default;

    void Write(int level, const char* text, int reserved) override;
    void Flush() override {}

    int GetFacility() const { return m_nFacility; }
    const CSimpleString& GetIdent() const { return m_strIdent; }
    const CSimpleString& GetHost() const { return m_strHost; }
    int GetPort() const { return m_nPort; }

    // The datagram text for a line (without sending it), at most 512 bytes.
    CSimpleString FormatDatagram(int level, const char* text) const;

    // The suite's facility table (index times 8 is the value; "kern" is 8, "mail" 24,
    // "local0".."local7" 128..184). Unknown name: defaultValue. Unknown value: "".
    static int FacilityValue(const char* name, int defaultValue);
    static const char* FacilityName(int value);

    static constexpr int kMaxDatagram = 512;
    static constexpr int kDefaultFacility = 16;

private:
    CSimpleString m_strIdent;
    int m_nFacility;
    CSimpleString m_strHost;
    int m_nPort;
};

}  // namespace KVL
