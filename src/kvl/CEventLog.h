// The system log destination of the syslog server itself: lines go to syslog(3) with the
// server's name as the source, as errors, warnings or information.
#pragma once
#include "kvl/ILogDestination.h"

namespace KVL {

class CEventLog : public ILogDestination {
public:
    explicit CEventLog(const char* source);
    ~CEventLog() override;

    void Write(int level, const char* text, int reserved) override;
    void Flush() override {}

private:
    CSimpleString m_strSource;
};

}  // namespace KVL
