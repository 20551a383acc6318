// Error and warning lines of the collectors.
#include "collect/CollectorReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvl/CLogger.h"

namespace {

void Report(const char* prefix, int severity, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "%s%s", prefix, text);
    std::fflush(stderr);
    // The console's line end is no part of the log line.
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = 0;
    KVL::GetLogger().Write(severity, text);
}

}  // namespace

void ReportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report("error: ", 3, format, args);
    va_end(args);
}

void ReportWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Report("warning: ", 4, format, args);
    va_end(args);
}
