// Logging: the logger's front ends, escaping, swapping destinations under load, the
// console line and the exact syslog datagram.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvl/CConsoleLog.h"
#include "kvl/CLogger.h"
#include "kvl/CSysLog.h"

using namespace KVL;

namespace {

// One captured write: its level and its text.
struct Line {
    int level;
    std::string text;
};

// Destination that records lines. alive counts live instances so the swap test can check
// deletions, and m_bDead flags a write that arrives after destruction. The tests never delete
// these objects; the logger is expected to.
class CMemoryLog : public ILogDestination {
public:
    explicit CMemoryLog(std::atomic<int>* alive = nullptr) : m_alive(alive) {
        if (m_alive) ++*m_alive;
    }
    ~CMemoryLog() override {
        if (m_alive) --*m_alive;
        m_bDead = true;
    }
    // The mutex is needed because several logging threads may write at once; the third argument is
    // ignored.
    void Write(int level, const char* text, int) override {
        EXPECT_FALSE(m_bDead.load());
        std::lock_guard<std::mutex> guard(m_lock);
        lines.push_back({level, text});
    }
    void Flush() override {}
    std::vector<Line> lines;

private:
    std::atomic<int>* m_alive;
    std::atomic<bool> m_bDead{false};
    std::mutex m_lock;
};

TEST(Logger, FrontEndsAndLevels) {
    CLogger logger;
    auto* log = new CMemoryLog;
    logger.SetDestination(log);
    // Expected levels: Error 3, Warning 4, Notice 5, Info 6. Log takes its level, and Write passes
    // its text unformatted, so "%d" survives.
    logger.Error("e %d", 3);
    logger.Warning("w");
    logger.Notice("n");
    logger.Info("i %s", "x");
    logger.Log(7, "d");
    logger.Write(2, "already %d built");
    ASSERT_EQ(log->lines.size(), 6u);
    int levels[] = {3, 4, 5, 6, 7, 2};
    const char* texts[] = {"e 3", "w", "n", "i x", "d", "already %d built"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(log->lines[i].level, levels[i]);
        EXPECT_EQ(log->lines[i].text, texts[i]);
    }
    logger.SetDestination(nullptr);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST(Logger, WithoutDestinationTheFormatIsNotRead) {
    CLogger logger;
    const char* format = "%s %s %s";
    logger.Error(format);  // the arguments are missing: reading them would crash
    logger.Log(7, format);
    logger.Write(3, "x");
    EXPECT_FALSE(logger.HasDestination());
}
#pragma GCC diagnostic pop

TEST(Logger, LongLinesAreCutAndControlBytesEscaped) {
    CLogger logger;
    auto* log = new CMemoryLog;
    logger.SetDestination(log);
    // 2000 characters come out as 1023.
    logger.Info("%s", std::string(2000, 'a').c_str());
    logger.Info("client said %s", "HELO x\r\nMAIL FROM:<a>\x01\x7F\tend");
    // Write escapes its text too, even though it does not format it.
    logger.Write(3, "line\nbreak");
    ASSERT_EQ(log->lines.size(), 3u);
    EXPECT_EQ(log->lines[0].text, std::string(1023, 'a'));
    EXPECT_EQ(log->lines[1].text, "client said HELO x\\r\\nMAIL FROM:<a>\\x01\\x7F\\tend");
    EXPECT_EQ(log->lines[2].text, "line\\nbreak");
    logger.SetDestination(nullptr);
}

TEST(Logger, EscapeHelper) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\rb\nc", "a\\rb\\nc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {"8bit \xE4\xF6", "8bit \xE4\xF6"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) {
        // Control bytes and 0x7F become \r, \n, \t or \x with two uppercase hex digits. Bytes from
        // 0x80 and the backslash pass unchanged, which is why escaping the output again changes
        // nothing.
        EXPECT_EQ(std::string(EscapeLogText(c.in.data(), c.in.size())), c.out);
        // Escaping is idempotent, so destinations may escape again.
        EXPECT_EQ(std::string(EscapeLogText(c.out.c_str())), c.out);
    }
    char small[8];
    // The 8-byte buffer holds "abcd" plus the two-character "\r" plus a terminator, seven in all.
    // The escaped "\n" would need two more, so it is left out whole and 6 is returned.
    EXPECT_EQ(EscapeLogText("abcd\r\n", small, sizeof small), 6u);  // "abcd\r" fits, "\n" does not
    EXPECT_STREQ(small, "abcd\\r");
}

// Threads log while the destination is replaced again and again; no line may reach a
// destination that was deleted, and every destination is deleted in the end.
TEST(Logger, SwappingTheDestinationWhileOthersLogIsSafe) {
    CLogger logger;
    std::atomic<int> alive{0};
    logger.SetDestination(new CMemoryLog(&alive));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) logger.Info("line %d", 1);
        });
    // 301 destinations are made in all, so alive at 1 means every replaced one was deleted;
    // m_bDead catches any line that reached one afterwards.
    for (int i = 0; i < 300; ++i) logger.SetDestination(new CMemoryLog(&alive));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(alive, 1);
    logger.SetDestination(nullptr);
    EXPECT_EQ(alive, 0);
}

TEST(Logger, GlobalLoggers) {
    // Repeated calls give one instance, and the traffic logger is a separate one.
    EXPECT_EQ(&GetLogger(), &GetLogger());
    EXPECT_NE(&GetLogger(), &GetTrafficLogger());
}

TEST(SysLog, FacilityTable) {
    struct Case {
        const char* name;
        int value;
    } cases[] = {{"MAIL", 24}, {"mail", 24}, {"kern", 8}, {"daemon", 32}, {"syslog", 40}, {"authpriv", 80},
                 {"local0", 128}, {"local2", 144}, {"local7", 184}, {"auth", 16}, {"", 16}, {nullptr, 16}};
    // Names match regardless of case. An empty or null name gives 16, the value auth also gets;
    // FacilityName maps back and gives an empty string for 88 or 7.
    for (const auto& c : cases) EXPECT_EQ(CSysLog("x", c.name, "127.0.0.1", 514).GetFacility(), c.value) << c.value;
    EXPECT_STREQ(CSysLog::FacilityName(24), "mail");
    EXPECT_STREQ(CSysLog::FacilityName(88), "");
    EXPECT_STREQ(CSysLog::FacilityName(7), "");
}

class UdpReceiver {
public:
    UdpReceiver() {
        // Bound to port 0 on loopback; getsockname reads the port the system chose. The 10-second
        // timeout makes a lost datagram return "<nothing>" instead of hanging.
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        timeval tv{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpReceiver() { close(m_fd); }
    std::string Receive() {
        char buf[2048];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<nothing>") : std::string(buf, n);
    }
    int port = 0;

private:
    int m_fd;
};

// The thread id as the log lines show it: at least four uppercase hex digits.
std::string Tid() {
    char buf[16];
    snprintf(buf, sizeof buf, "%04X", GetLogThreadId());
    return buf;
}

TEST(SysLog, DatagramHasTheExactBytes) {
    UdpReceiver receiver;
    CSysLog log("Dranmoor", "mail", "127.0.0.1", receiver.port);
    log.Write(6, "mail accepted", 0);
    // The value in angle brackets is facility plus level: mail 24 plus 6 gives 30.
    EXPECT_EQ(receiver.Receive(), "<30> [" + Tid() + "] Dranmoor: mail accepted");

    CSysLog traffic("Dranmoor", 144, "localhost", receiver.port);
    traffic.Write(7, "C: QUIT\r\n", 0);
    // The numeric facility 144 plus level 7 gives 151; the host is given by name, and the text is
    // escaped.
    EXPECT_EQ(receiver.Receive(), "<151> [" + Tid() + "] Dranmoor: C: QUIT\\r\\n");
}

TEST(SysLog, LongLineIsCutTo512Bytes) {
    UdpReceiver receiver;
    CLogger logger;
    logger.SetDestination(new CSysLog("Gusterly", 24, "127.0.0.1", receiver.port));
    logger.Error("%s", std::string(2000, 'z').c_str());
    // Facility 24 plus error level 3 gives 27. The cap of 512 counts the prefix, so the text fills
    // only what the prefix leaves.
    std::string prefix = "<27> [" + Tid() + "] Gusterly: ";
    std::string got = receiver.Receive();
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(got, prefix + std::string(512 - prefix.size(), 'z'));
    logger.SetDestination(nullptr);
}

TEST(SysLog, UnknownHostDropsTheLineQuietly) {
    // An empty host and an unresolvable one both drop the line without throwing.
    CSysLog log("x", "mail", "", 514);
    EXPECT_NO_THROW(log.Write(3, "dropped", 0));
    CSysLog bad("x", "mail", "256.1.1.1.invalid", 514);
    EXPECT_NO_THROW(bad.Write(3, "dropped", 0));
}

TEST(ConsoleLog, LineFormatAndStreams) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    {
        // The inner block ends log before the files are read back. Levels 4 and 7 go to out and
        // level 3 to err, each line starting with a date, a time and the bracketed thread id.
        CConsoleLog log(out, err);
        log.Write(4, "disk \x01low", 0);
        log.Write(3, "failed", 0);
        log.Write(7, "debug", 0);
    }
    // Rewinds, reads the whole temporary file and closes it.
    auto read = [](std::FILE* f) {
        std::rewind(f);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    };
    std::string tid = Tid();
    std::regex outLines("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d \\[" + tid + "\\] warning: disk \\\\x01low\n"
                        "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d \\[" + tid + "\\] debug: debug\n");
    std::regex errLines("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d \\[" + tid + "\\] error: failed\n");
    std::string o = read(out), e = read(err);
    EXPECT_TRUE(std::regex_match(o, outLines)) << o;  // no colour: not a terminal
    EXPECT_TRUE(std::regex_match(e, errLines)) << e;
}

}  // namespace
