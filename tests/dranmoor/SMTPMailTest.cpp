// The texts of a mail transaction (AUTH= xtext, Received, Date check, Message-ID, the
// forwarding reply) and the all-or-nothing queue files of one mail.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dranmoor/QueueFiles.h"
#include "dranmoor/SMTPMailCommands.h"
#include "dranmoor/SMTPMailText.h"

namespace {

// S copies exactly GetLength() bytes from the buffer, so the comparisons see the precise length,
// even if the text holds zero bytes.
std::string S(const KVL::CString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

}  // namespace

// Each case pairs an AUTH= value with whether IsValidXText accepts it. A "+" must be followed by
// two hex digits, and lower case is accepted as in "+2b". "=", space, tab and a byte above 0x7F
// are refused, while the empty text is valid.
TEST(XText, SyntaxOfTheAuthParameter) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},         {"<>", true},        {"user+40host", true}, {"a+2Bb+2bc", true},
        {"a=b", false},     {"x+4", false},      {"x+4G", false},       {"+", false},
        {"two words", false}, {"tab\there", false}, {"\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidXText(c.text), c.valid) << c.text;
}

// Decoding must fail whenever a "+XX" escape yields a control character (CR, LF, NUL), DEL or a
// byte above 0x7F. A failed decode leaves the output empty, and the expected text is "".
TEST(XText, DecodesOnlyToPrintableText) {
    struct Case {
        const char* text;
        bool printable;
        const char* decoded;
    } cases[] = {
        {"user+40host.example", true, "user@host.example"},
        {"<>", true, "<>"},
        {"", true, ""},
        {"a+20b", true, "a b"},
        {"evil+0D+0AX-Injected:+20yes", false, ""},
        {"nul+00byte", false, ""},
        {"del+7F", false, ""},
        {"high+C3+A4", false, ""},
    };
    for (const Case& c : cases) {
        // The output starts as "previous" to prove that DecodeXText replaces it, also on failure,
        // rather than appending to it or leaving it unchanged.
        KVL::CString decoded = "previous";
        EXPECT_EQ(DecodeXText(c.text, decoded), c.printable) << c.text;
        EXPECT_EQ(S(decoded), c.decoded) << c.text;
    }
}

TEST(ReceivedHeader, WholeTextAndItsVariants) {
    CReceivedView view;
    view.strHelo = "client.example";
    view.strSource = FormatReceivedSource("client.example", "192.0.2.7", false, true);
    view.strServer = "mx.example";
    view.bExtended = true;
    view.strRecipient = "alice@example.org";
    view.time = KVL::CTime(1704103200);
    // The expected date line comes from the same CTime through FormatMailDate, so the whole header
    // can be compared without writing a fixed date string.
    std::string date = S(view.time.FormatMailDate());
    EXPECT_EQ(S(FormatReceived(view)),
              "from client.example (client.example [192.0.2.7])\r\n"
              "\tby mx.example (Tolvane ESMTP server 5.00.6003.1)\r\n"
              "\twith ESMTP for <alice@example.org>;\r\n\t" + date);

    // In the second variant the view is secured and authenticated but not extended, so the clause
    // reads "SMTPSA (protocol:cipher)". With the recipient emptied the "for <...>" part
    // disappears, and with the source emptied the parentheses after the HELO name stay, empty.
    view.bExtended = false;
    view.bSecured = true;
    view.bAuthenticated = true;
    view.strProtocol = "TLSv1.3";
    view.strCipher = "TLS_AES_256_GCM_SHA384";
    view.strRecipient.Empty();
    view.strSource.Empty();
    EXPECT_EQ(S(FormatReceived(view)),
              "from client.example ()\r\n"
              "\tby mx.example (Tolvane ESMTP server 5.00.6003.1)\r\n"
              "\twith SMTPSA (TLSv1.3:TLS_AES_256_GCM_SHA384);\r\n\t" + date);
}

// The address is always bracketed, with an "IPv6:" prefix for IPv6. A host name goes in front only
// when resolving is on and the name is not empty, not "Unknown" and not already the bracketed
// address.
TEST(ReceivedHeader, SourceText) {
    struct Case {
        const char* host;
        const char* address;
        bool ipv6;
        bool resolve;
        const char* text;
    } cases[] = {
        {"client.example", "192.0.2.7", false, true, "client.example [192.0.2.7]"},
        {"client.example", "192.0.2.7", false, false, "[192.0.2.7]"},
        {"Unknown", "192.0.2.7", false, true, "[192.0.2.7]"},
        {"[192.0.2.7]", "192.0.2.7", false, true, "[192.0.2.7]"},
        {"v6.example", "2001:db8::1", true, true, "v6.example [IPv6:2001:db8::1]"},
        {"", "2001:db8::1", true, true, "[IPv6:2001:db8::1]"},
    };
    for (const Case& c : cases) EXPECT_EQ(S(FormatReceivedSource(c.host, c.address, c.ipv6, c.resolve)), c.text);
}

TEST(DateCheck, AgeWindowAndZones) {
    const std::int64_t sent = 1704103200;  // Mon, 1 Jan 2024 10:00:00 UTC
    const std::int64_t day = 86400;
    // A date 9 days old passes and one 11 days old fails. A date 30 minutes ahead of now passes
    // and one 2 hours ahead fails. The +0130 and -0500 rows name the same instants as the +0000
    // rows, so the zone offset is applied before comparing. A date without a weekday, or
    // unreadable text, is not judged and counts as plausible.
    struct Case {
        const char* date;
        std::int64_t now;
        bool plausible;
    } cases[] = {
        {"Mon, 1 Jan 2024 10:00:00 +0000", sent + 11 * day, false},
        {"Mon, 1 Jan 2024 10:00:00 +0000", sent + 9 * day, true},
        {"Mon, 1 Jan 2024 10:00:00 +0000", sent - 2 * 3600, false},
        {"Mon, 1 Jan 2024 10:00:00 +0000", sent - 30 * 60, true},
        {"Mon, 1 Jan 2024 11:30:00 +0130", sent - 30 * 60, true},
        {"Mon, 1 Jan 2024 05:00:00 -0500", sent + 9 * day, true},
        {"Mon, 1 Jan 2024 05:00:00 -0500", sent + 11 * day, false},
        {"1 Jan 2024 10:00:00 +0000", sent + 100 * day, true},  // no weekday: not checked
        {"garbage", sent, true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDateHeaderPlausible(c.date, c.now), c.plausible) << c.date;
    int minutes = 0;
    // 11:30 at +0130 is the same instant as sent, and now is sent + 3600, so the age comes out as
    // 60 minutes.
    ASSERT_TRUE(GetDateHeaderAge("Mon, 1 Jan 2024 11:30:00 +0130", sent + 3600, minutes));
    EXPECT_EQ(minutes, 60);
}

TEST(MessageID, FormAndUniqueness) {
    KVL::CString first = MakeMessageID(KVL::CTime(), "mx.example");
    KVL::CString second = MakeMessageID(KVL::CTime(), "mx.example");
    // An ID is a run of at least 22 digits followed by "@" and the given host. Two IDs made at the
    // same time for the same host must still differ.
    EXPECT_TRUE(std::regex_match(S(first), std::regex("\\d{14}\\d{4,}\\d{4,}@mx\\.example"))) << S(first);
    EXPECT_NE(S(first), S(second));
}

// Only the first "%s" takes the recipient, and the reply gets CRLF appended. Every other %
// sequence, such as "%n", "%d", "%x" or a second "%s", comes out unchanged, as does a pattern with
// no "%s".
TEST(NonLocalReply, PatternIsNeverAFormat) {
    struct Case {
        const char* pattern;
        const char* reply;
    } cases[] = {
        {"251 2.1.5 recipient <%s> not local, will forward", "251 2.1.5 recipient <a@b.example> not local, will forward\r\n"},
        {"251 %n%d%x <%s> %s", "251 %n%d%x <a@b.example> %s\r\n"},
        {"251 will forward", "251 will forward\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(S(FormatNonLocalReply(c.pattern, "a@b.example")), c.reply);
}

class QueueFilesTest : public ::testing::Test {
protected:
    // Each test gets its own mkdtemp folder, so leftover files of one test never reach another.
    void SetUp() override {
        char pattern[] = "/tmp/queuefiles.XXXXXX";
        // mkdtemp fills in the XXXXXX of pattern in place, so m_dir reads the created path back
        // from the array after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // TearDown unlinks every file that Names lists and then removes the folder. rmdir fails
        // quietly if a subfolder was left behind.
        for (const std::string& name : Names()) unlink((m_dir + "/" + name).c_str());
        rmdir(m_dir.c_str());
    }
    // Entries starting with '.' are skipped, which covers "." and "..". Sorting makes the lists
    // comparable with fixed expected vectors.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A name counts only if it is longer than the suffix and ends with it. For example,
    // "x.eml.rcv" is counted for ".eml.rcv" but not for ".eml".
    int Count(const char* suffix) const {
        int n = 0;
        for (const std::string& name : Names())
            if (name.size() > std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                ++n;
        return n;
    }
    static CMail Copy(const char* recipient) {
        CMail mail;
        mail.SetSender("sender@remote.example");
        mail.SetRecipients(recipient);
        mail.m_strSubject = "test";
        const char body[] = "line\r\n.dot\r\n";
        // The second body line starts with a dot, which the queue file must keep unchanged. sizeof
        // body - 1 drops the terminating NUL.
        mail.m_body.Append(reinterpret_cast<const std::uint8_t*>(body), sizeof body - 1);
        return mail;
    }
    std::string Read(const std::string& name) const {
        // Binary mode keeps the CRLF pairs byte for byte for the header and body checks.
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void CheckCommittedCopies(CQueueFiles::EStaging staging);

    std::string m_dir;
};

TEST_F(QueueFilesTest, CopiesGetTheirQueueNamesOnlyTogether) { CheckCommittedCopies(CQueueFiles::EStaging::Auto); }

TEST_F(QueueFilesTest, NamedStagingCopiesGetTheirQueueNamesOnlyTogether) {
    CheckCommittedCopies(CQueueFiles::EStaging::Named);
}

// A staging file of a crashed server is cleared before the first copy; other files stay.
// Staged copies are under ".rcv" names or have none; either way no ".eml" is seen before
// the commit.
void QueueFilesTest::CheckCommittedCopies(CQueueFiles::EStaging staging) {
    std::ofstream(m_dir + "/20200101000000123450001.eml.rcv") << "half";
    std::ofstream(m_dir + "/20200101000000123450002.eml") << "queued";
    CQueueFiles files(m_dir.c_str(), false, staging);
    ASSERT_TRUE(files.Stage(Copy("alice@example.org")));
    ASSERT_TRUE(files.Stage(Copy("bob@example.org")));
    // Under Named staging, both copies sit under ".eml.rcv" names until the commit. Under Auto
    // they have no name at all. In either case the stale ".rcv" file planted above is already
    // gone.
    EXPECT_EQ(Count(".eml.rcv"), staging == CQueueFiles::EStaging::Named ? 2 : 0);
    // The single ".eml" is the queued file planted above; staging adds none.
    EXPECT_EQ(Count(".eml"), 1);
    ASSERT_TRUE(files.Commit());
    EXPECT_EQ(Count(".eml.rcv"), 0);
    ASSERT_EQ(files.GetPaths().GetCount(), 2);
    std::vector<std::string> recipients;
    for (int i = 0; i < 2; ++i) {
        std::string path = S(files.GetPaths().GetAt(i));
        std::string name = path.substr(m_dir.size() + 1);
        // A committed name is at least 22 digits, ending in four digits, followed by ".eml".
        EXPECT_TRUE(std::regex_match(name, std::regex("\\d{14}\\d{4,}\\d{4}\\.eml"))) << name;
        std::string text = Read(name);
        // rfind with position 0 returns 0 only if the text begins with the envelope lines.
        EXPECT_EQ(text.rfind("X-Envelope-From: sender@remote.example\r\nX-Envelope-To: ", 0), 0u) << text;
        EXPECT_NE(text.find("\r\n\r\nline\r\n.dot\r\n"), std::string::npos);
        // 15 is the length of "X-Envelope-To: ", so at points at the first character of the
        // recipient.
        std::size_t at = text.find("X-Envelope-To: ") + 15;
        recipients.push_back(text.substr(at, text.find("\r\n", at) - at));
    }
    EXPECT_EQ(recipients, (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    // Three files are left: the two committed copies and the "queued" file planted before the
    // constructor.
    EXPECT_EQ(Names().size(), 3u);
}

TEST_F(QueueFilesTest, AFailedCopyLeavesNoneBehind) {
    {
        CQueueFiles files(m_dir.c_str(), true, CQueueFiles::EStaging::Named);
        ASSERT_TRUE(files.Stage(Copy("alice@example.org")));
        ASSERT_TRUE(files.Stage(Copy("bob@example.org")));
        // The second staging file vanishes: its rename fails after the first one moved.
        std::vector<std::string> names = Names();
        // Only the two staging files exist here; names[1] is the later one in sorted order.
        ASSERT_EQ(names.size(), 2u);
        unlink((m_dir + "/" + names[1]).c_str());
        EXPECT_FALSE(files.Commit());
        // The copy that had already been renamed is removed as well, so the folder ends up empty.
        EXPECT_EQ(Names(), std::vector<std::string>{});
    }
    for (auto staging : {CQueueFiles::EStaging::Named, CQueueFiles::EStaging::Auto}) {
        {
            // Copies never committed are removed with the object.
            CQueueFiles files(m_dir.c_str(), false, staging);
            ASSERT_TRUE(files.Stage(Copy("alice@example.org")));
        }
        EXPECT_EQ(Names(), std::vector<std::string>{});
        // Staging into a folder that does not exist fails at once.
        CQueueFiles missing((m_dir + "/missing").c_str(), false, staging);
        EXPECT_FALSE(missing.Stage(Copy("alice@example.org")));
    }
    // The folder goes away between writing and naming the copies: none gets a name.
    std::string folder = m_dir + "/gone";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    CQueueFiles files(folder.c_str(), false);
    ASSERT_TRUE(files.Stage(Copy("alice@example.org")));
    ASSERT_TRUE(files.Stage(Copy("bob@example.org")));
    // rmdir succeeds only on an empty directory, which proves that the staged copies hold no name
    // in the folder.
    ASSERT_EQ(rmdir(folder.c_str()), 0) << "copies without a name leave the folder empty";
    EXPECT_FALSE(files.Commit());
    EXPECT_EQ(files.GetCount(), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{});
}

TEST_F(QueueFilesTest, NamesAreNeverShared) {
    // Short names repeat within a second; exclusive creation and hard links move on to
    // another name.
    for (auto staging : {CQueueFiles::EStaging::Named, CQueueFiles::EStaging::Auto}) {
        CQueueFiles files(m_dir.c_str(), true, staging);
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(files.Stage(Copy("alice@example.org")));
        ASSERT_TRUE(files.Commit());
    }
    // 80 files are two runs of 40 copies each, so no copy took a name another copy already held.
    EXPECT_EQ(Count(".eml"), 80);
    for (const std::string& name : Names()) EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-z]+\\.eml"))) << name;
}
