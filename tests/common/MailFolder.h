// A temporary folder per test that doubles as the configuration folder (locks, temporary
// spool files, list files).
#pragma once
#include <cstdlib>
#include <string>

#include "MailTestSupport.h"

class MailFolderTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        const char* old = std::getenv("MAILCONFIGDIR");
        m_hadConfig = old != nullptr;
        if (old) m_oldConfig = old;
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_hadConfig) setenv("MAILCONFIGDIR", m_oldConfig.c_str(), 1);
        else unsetenv("MAILCONFIGDIR");
        MailTest::TearDown();
    }

    bool m_hadConfig = false;
    std::string m_oldConfig;
};

// Test texts are written with LF; mail files hold CR LF.
inline std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
