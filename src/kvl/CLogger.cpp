// Formatting of log lines and the two process-wide loggers.
#include "kvl/CLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace KVL {

namespace {
constexpr std::size_t kLineSize = 1024;

void Emit(ILogDestination& destination, int level, const char* text) {
    char line[kLineSize];
    EscapeLogText(text, line, sizeof line);
    destination.Write(level, line, 0);
}

// A log line never changes errno: a caller logs a failure and still returns its reason.
class CKeepErrno {
public:
    CKeepErrno() : m_nSaved(errno) {}
    ~CKeepErrno() { errno = m_nSaved; }
    CKeepErrno(const CKeepErrno&) = delete;
    CKeepErrno& operator=(const CKeepErrno&) = delete;

private:
    int m_nSaved;
};
}  // namespace

void CLogger::LogV(int level, const char* format, va_list args) {
    CKeepErrno keep;
    std::shared_ptr<ILogDestination> destination = m_pDestination.load();
    if (!destination) return;
    char text[kLineSize];
    if (format == nullptr) format = "";
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = 0;
    Emit(*destination, level, text);
}

#define KVL_LOG_FRONT_END(name, level)                   \
    void CLogger::name(const char* format, ...) {        \
        if (!HasDestination()) return;                   \
        va_list args;                                    \
        va_start(args, format);                          \
        LogV(level, format, args);                       \
        va_end(args);                                    \
    }
KVL_LOG_FRONT_END(Error, LOG_LEVEL_ERROR)
KVL_LOG_FRONT_END(Warning, LOG_LEVEL_WARNING)
KVL_LOG_FRONT_END(Notice, LOG_LEVEL_NOTICE)
KVL_LOG_FRONT_END(Info, LOG_LEVEL_INFO)
#undef KVL_LOG_FRONT_END

void CLogger::Log(int level, const char* format, ...) {
    if (!HasDestination()) return;
    va_list args;
    va_start(args, format);
    LogV(level, format, args);
    va_end(args);
}

void CLogger::Write(int level, const char* text) {
    CKeepErrno keep;
    std::shared_ptr<ILogDestination> destination = m_pDestination.load();
    if (destination) Emit(*destination, level, text ? text : "");
}

void CLogger::SetDestination(ILogDestination* destination) {
    SetDestination(std::shared_ptr<ILogDestination>(destination));
}

void CLogger::SetDestination(std::shared_ptr<ILogDestination> destination) {
    // The old destination dies with the last reference, after any line still being written.
    m_pDestination.store(std::move(destination));
}

namespace {
// The loggers live until the very end: threads may still log while the process exits.
// Their destinations are released at exit so that they can restore what they changed.
CLogger* MakeProcessLogger() {
    static const bool registered = [] {
        std::atexit([] {
            GetLogger().SetDestination(nullptr);
            GetTrafficLogger().SetDestination(nullptr);
        });
        return true;
    }();
    (void)registered;
    return new CLogger;
}
}  // namespace

CLogger& GetLogger() {
    static CLogger* logger = MakeProcessLogger();
    return *logger;
}

CLogger& GetTrafficLogger() {
    static CLogger* logger = MakeProcessLogger();
    return *logger;
}

}  // namespace KVL
