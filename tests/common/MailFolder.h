// A fresh temporary folder per test that doubles as the configuration folder (locks,
// temporary spool files, list files), removed with everything in it afterwards.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvl/CDirectory.h"

class MailFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mailtest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* old = std::getenv("MAILCONFIGDIR");
        m_hadConfig = old != nullptr;
        if (old) m_oldConfig = old;
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_hadConfig) setenv("MAILCONFIGDIR", m_oldConfig.c_str(), 1);
        else unsetenv("MAILCONFIGDIR");
        KVL::CDirectory::Delete(m_dir.c_str());
    }

    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }
    void WriteRaw(const std::string& name, const std::string& bytes) const {
        std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string ReadRaw(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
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
