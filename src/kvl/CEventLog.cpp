// syslog(3) keeps a pointer to the ident, so the source name lives as long as the object.
#include "kvl/CEventLog.h"

#include <syslog.h>

namespace KVL {

CEventLog::CEventLog(const char* source) : m_strSource(source) {
    openlog(m_strSource.GetBuffer(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

CEventLog::~CEventLog() { closelog(); }

void CEventLog::Write(int level, const char* text, int /*reserved*/) {
    char safe[1024];
    EscapeLogText(text, safe, sizeof safe);
    // Three kinds of record: errors and worse, warnings, information.
    int priority = level <= LOG_LEVEL_ERROR ? LOG_ERR : level == LOG_LEVEL_WARNING ? LOG_WARNING : LOG_INFO;
    syslog(priority, "[0x%04X] %s", GetLogThreadId(), safe);
}

}  // namespace KVL
