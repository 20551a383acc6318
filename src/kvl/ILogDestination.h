// Where log lines go: the destination interface, the severity names, and the one helper
// that makes outside text safe for a log line.
#pragma once
#include <cstddef>

#include "kvl/CSimpleString.h"

namespace KVL {

enum LogLevel { LOG_LEVEL_EMERGENCY = 0, LOG_LEVEL_ALERT, LOG_LEVEL_CRITICAL, LOG_LEVEL_ERROR,
                LOG_LEVEL_WARNING, LOG_LEVEL_NOTICE, LOG_LEVEL_INFO, LOG_LEVEL_DEBUG };

class ILogDestination {
public:
    // One line of the given severity (0 emergency .. 7 debug); reserved is always 0.
    virtual void Write(int level, const char* text, int reserved) = 0;
    virtual void Flush() = 0;
    virtual ~ILogDestination() = default;
};

// "emergency" .. "debug"; levels outside 0..7 give "unknown".
const char* GetLogLevelName(int level);

// Copies text to out (size bytes, always terminated) with every control byte (CR, LF, NUL,
// TAB, ESC, DEL, ...) written as "\r", "\n", "\t" or "\xHH"; the rest stays as it is, so
// escaping twice changes nothing. Cuts at a whole escape. Returns the length written.
std::size_t EscapeLogText(const char* text, std::size_t length, char* out, std::size_t size);
std::size_t EscapeLogText(const char* text, char* out, std::size_t size);
// The same into a string, without a length limit (text of length bytes may hold NULs).
CSimpleString EscapeLogText(const char* text, std::size_t length);
CSimpleString EscapeLogText(const char* text);
// A string from a client is escaped whole: a NUL in it is shown, not taken for its end.
CSimpleString EscapeLogText(const CSimpleString& text);

// The calling thread's id as the log lines show it.
unsigned GetLogThreadId();

}  // namespace KVL
