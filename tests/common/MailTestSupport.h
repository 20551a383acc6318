// Test support for the mail library: a temporary folder per test (or per object, for
// tests without a fixture) and a log destination that keeps the lines written through
// the global logger.
#pragma once
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/Message.h"
#include "kvl/CDirectory.h"
#include "kvl/CLogger.h"

class CCapturedLog : public KVL::ILogDestination {
public:
    struct Line {
        int level;
        std::string text;
    };
    void Write(int level, const char* text, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({level, text});
    }
    void Flush() override {}
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Number of lines of at most the given level that hold the text.
    int Count(const std::string& part, int maxLevel = 7) {
        int n = 0;
        for (const auto& l : Lines())
            if (l.level <= maxLevel && l.text.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// A temporary folder that lives as long as the object.
class CTempFolder {
public:
    CTempFolder() {
        char name[] = "/tmp/framework-test-XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made == nullptr) ADD_FAILURE() << "no temporary folder";
        else m_path = made;
    }
    ~CTempFolder() {
        if (!m_path.empty()) KVL::CDirectory::Delete(m_path.c_str());
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    // Writes the file name in the folder and returns its path; a non-zero mtime (seconds
    // since 1970) becomes its access and modification time.
    std::string Write(const std::string& name, const std::string& text, long mtime = 0) const {
        std::string path = m_path + "/" + name;
        std::ofstream(path) << text;
        if (mtime != 0) {
            timespec times[2] = {{mtime, 0}, {mtime, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        return path;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mailtest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_log = std::make_shared<CCapturedLog>();
        KVL::GetLogger().SetDestination(m_log);
    }
    void TearDown() override {
        KVL::GetLogger().SetDestination(nullptr);
        KVL::CDirectory::Delete(m_dir.c_str());
    }

    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }
    void MakeFolder(const std::string& name) const { ::mkdir(PathOf(name).c_str(), 0700); }
    void Write(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
        std::ofstream(PathOf(name), std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(PathOf(name).c_str(), mode);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
    std::shared_ptr<CCapturedLog> m_log;
};

// The header block a mail writes in the mode.
inline std::string Headers(const CMessage& mail, int mode) {
    KVL::CString out;
    mail.GetHeaders(out, mode);
    return std::string(out.GetBuffer(), out.GetLength());
}

// Reads a mail file's bytes from text.
inline bool ReadText(CMail& mail, const std::string& text, bool headersOnly = false) {
    return mail.ReadFromMemory(text.data(), text.size(), headersOnly);
}
