// The console log: one line per entry with date, time, thread and severity, errors to
// standard error and the rest to standard output, coloured by severity on a terminal.
#pragma once
#include <cstdio>
#include <mutex>

#include "kvl/CSimpleString.h"
#include "kvl/ILogDestination.h"

namespace KVL {

class CConsoleLog : public ILogDestination {
public:
    CConsoleLog() : CConsoleLog(stdout, stderr) {}
    // Lines that name the program after the time: the servers of "make run" share one
    // console.
    explicit CConsoleLog(const char* program) : CConsoleLog(stdout, stderr) { m_strProgram = program ? program : ""; }
    // For tests: the streams of levels 4..7 and 0..3.
    CConsoleLog(std::FILE* out, std::FILE* err);
    ~CConsoleLog() override;

    // "dd.mm.yyyy hh:mm:ss [TID] level: text", with the program: "... hh:mm:ss program [TID] ..."
    void Write(int level, const char* text, int reserved) override;
    void Flush() override {}

private:
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_bColourOut;
    bool m_bColourErr;
    std::mutex m_lock;
    CSimpleString m_strProgram;
};

// Lines for the journal of systemd on standard error: "<level>program: text"; journald
// reads the level from the prefix and adds time and host itself.
class CJournalLog : public ILogDestination {
public:
    explicit CJournalLog(const char* program) : m_strProgram(program ? program : "") {}
    void Write(int level, const char* text, int reserved) override;
    void Flush() override {}
    // True when systemd started the process (its invocation id is set).
    static bool IsUnderSystemd();

private:
    CSimpleString m_strProgram;
    std::mutex m_lock;
};

// Every line to two destinations (the syslog destination and the journal).
class CLogTee : public ILogDestination {
public:
    CLogTee(ILogDestination* first, ILogDestination* second) : m_pFirst(first), m_pSecond(second) {}
    ~CLogTee() override {
        delete m_pFirst;
        delete m_pSecond;
    }
    CLogTee(const CLogTee&) = delete;
    CLogTee& operator=(const CLogTee&) = delete;
    void Write(int level, const char* text, int reserved) override {
        m_pFirst->Write(level, text, reserved);
        m_pSecond->Write(level, text, reserved);
    }
    void Flush() override {
        m_pFirst->Flush();
        m_pSecond->Flush();
    }

private:
    ILogDestination* m_pFirst;
    ILogDestination* m_pSecond;
};

}  // namespace KVL
