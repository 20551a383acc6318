// The console log: one line per entry with date, time, thread and severity, errors to
// standard error and the rest to standard output, coloured by severity on a terminal.
#pragma once
#include <cstdio>
#include <mutex>

#include "kvl/ILogDestination.h"

namespace KVL {

class CConsoleLog : public ILogDestination {
public:
    CConsoleLog() : CConsoleLog(stdout, stderr) {}
    // For tests: the streams of levels 4..7 and 0..3.
    CConsoleLog(std::FILE* out, std::FILE* err);
    ~CConsoleLog() override;

    // "dd.mm.yyyy hh:mm:ss [TID] level: text"
    void Write(int level, const char* text, int reserved) override;
    void Flush() override {}

private:
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_bColourOut;
    bool m_bColourErr;
    std::mutex m_lock;
};

}  // namespace KVL
