// Error and warning lines of the collectors.
#include "collect/CollectorReport.h"

#include <cstdarg>
#include <cstdio>

#include "kvl/CLogger.h"

namespace {

void Report(const char* prefix, int severity, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(stderr, "%s%s", prefix, text);
    std::fflush(stderr);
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
