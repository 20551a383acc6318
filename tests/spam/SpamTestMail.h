// Small helpers of the spam tests: mails from text, temporary folders, captured lines.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/Message.h"

// A mail read from text whose "\n" line ends become CR LF.
inline void ReadTestMail(CMail& mail, const std::string& text) {
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    mail.ReadFromMemory(crlf.data(), crlf.size(), false);
}

// A folder under /tmp removed with everything in it at the end of the test.
class CTestFolder {
public:
    CTestFolder() {
        char dir[] = "/tmp/spamtest.XXXXXX";
        m_path = mkdtemp(dir) ? dir : "";
    }
    ~CTestFolder() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Get() const { return m_path; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
