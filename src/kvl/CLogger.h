// The logger: formats a line and hands it to its current destination. The program's
// global logger and the servers' traffic logger are two instances of it.
#pragma once
#include <atomic>
#include <cstdarg>
#include <memory>

#include "kvl/ILogDestination.h"

namespace KVL {

class CLogger {
public:
    CLogger() = default;
    ~CLogger() = default;
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // printf-style line at error (3), warning (4), notice (5), info (6) or the given level.
    // Without a destination nothing happens (the arguments are not even read); the line is
    // cut to 1023 characters and its control bytes are escaped.
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogV(int level, const char* format, va_list args);
    // A text that is already built (a formatted exception...), not formatted again.
    void Write(int level, const char* text);

    // Replaces the destination (null: none) and takes ownership. Safe while other threads
    // log: a thread that is writing keeps the old destination alive until its line is done.
    void SetDestination(ILogDestination* destination);
    void SetDestination(std::shared_ptr<ILogDestination> destination);
    void SetDestination(std::nullptr_t) { SetDestination(std::shared_ptr<ILogDestination>()); }
    std::shared_ptr<ILogDestination> GetDestination() const { return m_pDestination.load(); }
    bool HasDestination() const { return m_pDestination.load() != nullptr; }

private:
    std::atomic<std::shared_ptr<ILogDestination>> m_pDestination;
};

// The program's global logger, used by both libraries and the crash handler.
CLogger& GetLogger();
// The servers' second logger for their traffic lines.
CLogger& GetTrafficLogger();

}  // namespace KVL
