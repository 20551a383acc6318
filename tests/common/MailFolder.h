// A temporary folder per test that doubles as the configuration folder (locks, temporary
// spool files, list files).
#pragma once
#include <cstdlib>
#include <unistd.h>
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

// The same folder, also the working folder for the test (programs that write beside them).
class MailFolderAtHandTest : public MailFolderTest {
protected:
    void SetUp() override {
        MailFolderTest::SetUp();
        ASSERT_NE(::getcwd(m_cwd, sizeof m_cwd), nullptr);
        ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(m_cwd), 0);
        MailFolderTest::TearDown();
    }

    char m_cwd[4096];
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
