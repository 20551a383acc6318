// Test support for the SMTP client: a temporary configuration folder, the address
// families the routing sees, a mail file, and a loaded smart-host table.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvl/CDirectory.h"
#include "kvl/CNetworkAdapters.h"
#include "smtpclient/MXResolve.h"
#include "smtpclient/SMTPSendThread.h"
#include "smtpclient/SmartHost.h"

// Answers from its three flags rather than from the machine, so a test picks which address
// families routing sees; loopback IPv4 is always reported, and the own-address flags follow the
// family flags.
class FixedAdapters : public KVL::CNetworkAdapters {
public:
    // loopback6: whether loopback holds ::1 (false: IPv6 turned off).
    FixedAdapters(bool v4, bool v6, bool loopback6 = true) : m_v4(v4), m_v6(v6), m_loopback6(loopback6) {}
    // Other answers, in force at once.
    void Set(bool v4, bool v6, bool loopback6 = true) {
        m_v4 = v4;
        m_v6 = v6;
        m_loopback6 = loopback6;
        Refresh();
    }

protected:
    bool ReadAdapters(Families& found) override {
        found.ipv4 = m_v4;
        found.ipv6 = m_v6;
        found.loopbackIPv4 = true;
        found.loopbackIPv6 = m_loopback6;
        found.ownIPv4 = m_v4;
        found.ownIPv6 = m_v6;
        return true;
    }

private:
    bool m_v4, m_v6, m_loopback6;
};

class SmtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X's in place, so the array must be writable, and afterwards it
        // holds the path of the folder it made.
        char pattern[] = "/tmp/smtpclienttest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Whether the variable was set is kept apart from its text, so TearDown can restore it
        // exactly or unset it again.
        const char* old = std::getenv("MAILCONFIGDIR");
        m_hadConfig = old != nullptr;
        if (old) m_oldConfig = old;
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
        // Routing reads m_adapters, which reports IPv4 only, and an empty smart-host table is
        // loaded so each test starts with no routes.
        SetRouteAdapters(&m_adapters);
        SetSmartHosts("");
    }
    void TearDown() override {
        // The adapters and smart hosts are released before the folder they were loaded from is
        // deleted.
        SetRouteAdapters(nullptr);
        GetSmartHosts().RemoveAll();
        if (m_hadConfig) setenv("MAILCONFIGDIR", m_oldConfig.c_str(), 1);
        else unsetenv("MAILCONFIGDIR");
        KVL::CDirectory::Delete(m_dir.c_str());
    }

    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }
    void WriteFile(const std::string& name, const std::string& bytes) const {
        std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string& name) const { return std::ifstream(PathOf(name)).good(); }

    void SetSmartHosts(const std::string& lines) {
        WriteFile("smarthosts", lines);
        // A failed ASSERT here returns only from this helper; the calling test goes on.
        ASSERT_TRUE(GetSmartHosts().Load(PathOf("smarthosts").c_str()));
    }
    // A queue file; text written with LF, stored with CR LF.
    std::string WriteMail(const std::string& name, const std::string& text) {
        // Each LF gets a CR in front, so "a\nb" is stored as "a\r\nb"; text that already has CR LF
        // would end up with CR CR LF.
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        WriteFile(name, crlf);
        return PathOf(name);
    }

    std::string m_dir;
    bool m_hadConfig = false;
    std::string m_oldConfig;
    FixedAdapters m_adapters{true, false};
};

// The same conversion as WriteMail, returned instead of written to a file.
inline std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
