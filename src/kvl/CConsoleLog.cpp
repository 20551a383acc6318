// Console log lines; colours are ANSI sequences and only written to a terminal.
#include "kvl/CConsoleLog.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace KVL {

namespace {
// Appended to lines of levels up to notice and written once more by the destructor. Lines above
// notice keep their grey until the next line sets its own colour.
const char* const kReset = "\033[0m";

// Light red for errors and worse, yellow for warnings, light green for notices, grey else.
const char* ColourOf(int level) {
    // Lower levels are more severe, so every level up to LOG_LEVEL_ERROR shares one colour.
    if (level <= LOG_LEVEL_ERROR) return "\033[0;91m";
    if (level == LOG_LEVEL_WARNING) return "\033[0;93m";
    if (level == LOG_LEVEL_NOTICE) return "\033[0;92m";
    return "\033[0;37m";
}
}  // namespace

// isatty is asked once, here; a stream redirected later keeps this decision.
CConsoleLog::CConsoleLog(std::FILE* out, std::FILE* err)
    : m_out(out), m_err(err), m_bColourOut(isatty(fileno(out)) != 0), m_bColourErr(isatty(fileno(err)) != 0) {}

CConsoleLog::~CConsoleLog() {
    // The lock keeps the final reset from landing inside a line another thread is writing.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bColourOut) {
        std::fputs(kReset, m_out);
        std::fflush(m_out);
    }
    if (m_bColourErr) {
        std::fputs(kReset, m_err);
        std::fflush(m_err);
    }
}

void CConsoleLog::Write(int level, const char* text, int /*reserved*/) {
    char safe[1024];
    // Escaping and reading the clock happen before the lock; only choosing the stream, formatting
    // and writing are serialised.
    EscapeLogText(text, safe, sizeof safe);
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);

    std::lock_guard<std::mutex> guard(m_lock);
    std::FILE* stream = level <= LOG_LEVEL_ERROR ? m_err : m_out;
    bool colour = level <= LOG_LEVEL_ERROR ? m_bColourErr : m_bColourOut;
    char line[1200];
    int n = std::snprintf(line, sizeof line, "%s%02d.%02d.%04d %02d:%02d:%02d %s%s[%04X] %s: %s\n%s",
                          colour ? ColourOf(level) : "", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                          local.tm_hour, local.tm_min, local.tm_sec, m_strProgram.GetBuffer(),
                          m_strProgram.IsEmpty() ? "" : " ", GetLogThreadId(), GetLogLevelName(level), safe,
                          colour && level <= LOG_LEVEL_NOTICE ? kReset : "");
    // snprintf returns the length it wanted. A longer line is cut to 1199 bytes, which drops its
    // newline and the reset.
    if (n > 0) std::fwrite(line, 1, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1, stream);
    std::fflush(stream);
}

void CJournalLog::Write(int level, const char* text, int /*reserved*/) {
    char safe[1024];
    EscapeLogText(text, safe, sizeof safe);
    // Levels are clamped to the journal's 0..7, so -1 becomes 0 and 9 becomes 7.
    int priority = level < 0 ? 0 : level > 7 ? 7 : level;
    char line[1200];
    int n = std::snprintf(line, sizeof line, "<%d>%s: %s\n", priority, m_strProgram.GetBuffer(), safe);
    // Only the write itself is serialised; formatting happens outside the lock.
    std::lock_guard<std::mutex> guard(m_lock);
    if (n > 0) std::fwrite(line, 1, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1, stderr);
    std::fflush(stderr);
}

bool CJournalLog::IsUnderSystemd() {
    const char* id = std::getenv("INVOCATION_ID");
    // An INVOCATION_ID that is set but empty counts as not started by systemd.
    return id != nullptr && *id != 0;
}

}  // namespace KVL
