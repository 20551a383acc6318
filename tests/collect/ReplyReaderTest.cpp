// The collectors' reply readers against a loopback peer that sends its answer whole, in
// small pieces or one byte at a time: the same result every way, and a protocol error for
// an answer the protocol does not allow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "LoopbackListener.h"
#include "collect/IMAP4Client.h"
#include "collect/POP3Client.h"
#include "kvl/CProtocolRange.h"

namespace {

// Connects client to a loopback peer that sends answer in pieces of the given size and
// then closes its sending side; runs call on the connected client.
// pause: between two pieces; timeout: the client's, in seconds.
void Converse(CMailClientSocket& client, const std::string& answer, std::size_t piece,
              const std::function<void()>& call, std::chrono::milliseconds pause = std::chrono::milliseconds(0),
              int timeout = 30) {
    sockaddr_in sa;
    int listener = Listen(sa);
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (std::size_t at = 0; at < answer.size(); at += piece) {
            if (at > 0) std::this_thread::sleep_for(pause);
            ::send(fd, answer.data() + at, std::min(piece, answer.size() - at), MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_WR);
        // Read what the client sends until it closes, so closing sends no reset.
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    });
    client.Create(0, nullptr, false, nullptr, KVL::CProtocolRange(), AF_INET);
    client.SetTimeout(timeout);
    client.Connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa, "127.0.0.1");
    try {
        call();
    } catch (...) {
        client.Close();
        peer.join();
        ::close(listener);
        throw;
    }
    client.Close();
    peer.join();
    ::close(listener);
}

constexpr std::size_t kPieces[] = {1, 3, 1 << 20};

struct Case {
    const char* name;
    std::string answer;
    int result;  // 1 the mail, 0 refused or none, 2 left over a limit, -1 protocol error
    std::string mail;
    bool wholeOnly = false;  // in large pieces only: data beyond an answer is seen only when it
                             // came with it; a long answer a byte at a time takes too long
};

// Each case in every piece size: call's result and the mail it read. Unless the session
// failed, the answer was read to its end and no further: the connection holds nothing more.
template <typename Client, std::size_t N>
void RunCases(const Case (&cases)[N], const std::function<int(Client&, std::string&)>& call) {
    for (const Case& c : cases) {
        for (std::size_t piece : kPieces) {
            if (c.wholeOnly && piece != kPieces[2]) continue;
            Client client;
            std::string mail, rest;
            int result = -2;
            bool more = false;
            Converse(client, c.answer, piece, [&] {
                try {
                    result = call(client, mail);
                    more = client.ReadLine(rest);
                } catch (const CProtocolError&) {
                    result = -1;
                }
            });
            EXPECT_EQ(result, c.result) << c.name << ", pieces of " << piece;
            EXPECT_FALSE(more) << c.name << ", pieces of " << piece << ": " << rest.substr(0, 40);
            if (c.result == 1) {
                EXPECT_EQ(mail, c.mail) << c.name << ", pieces of " << piece;
            }
        }
    }
}

int Retrieved(CPOP3Client::ERetrieved got) {
    return got == CPOP3Client::ERetrieved::Mail ? 1 : got == CPOP3Client::ERetrieved::TooLarge ? 2 : 0;
}

int Fetched(CIMAP4Client::EFetched got) {
    return got == CIMAP4Client::EFetched::Mail ? 1 : got == CIMAP4Client::EFetched::LineTooLong ? 2 : 0;
}

}  // namespace

TEST(ReplyReaderTest, Pop3Retrieve) {
    const Case cases[] = {
        {"dots", "+OK\r\nline\r\n..dot\r\n...\r\n.\r\n", 1, "line\r\n.dot\r\n..\r\n"},
        {"empty line", "+ok 2 octets\r\n\r\n.\r\n", 1, "\r\n"},
        {"refused", "-ERR no such mail\r\n", 0, ""},
        {"refused, nothing said", "-err\r\n", 0, ""},
        {"no status", "hello\r\n", -1, ""},
        {"empty line for the status", "\r\n+OK\r\nX\r\n.\r\n", -1, ""},
        {"status run together", "+OKAY\r\nX\r\n.\r\n", -1, ""},
        {"refusal run together", "-ERRor\r\n", -1, ""},
        {"closed within", "+OK\r\nunfinished", -1, ""},
        {"closed before", "", -1, ""},
        {"more than asked", "+OK\r\nX\r\n.\r\n+OK\r\n", -1, "", true},
        {"LF line ends, a CR of the mail's own", "+OK\nline\n..\nCR\r\r\n.\n", 1, "line\r\n.\r\nCR\r\r\n"},
        // A mail's line is as long as the mail may be.
        {"a line of 3 MiB", "+OK\r\n" + std::string(3 << 20, 'x') + "\r\n.\r\n", 1,
         std::string(3 << 20, 'x') + "\r\n", true},
    };
    RunCases<CPOP3Client>(cases, [](CPOP3Client& client, std::string& mail) {
        return Retrieved(client.Retrieve(1, mail));
    });
}

// A mail over the limit is not kept, and the rest of its answer is read to the end line:
// the session goes on in step.
TEST(ReplyReaderTest, Pop3RetrieveOverTheLimit) {
    const std::string line(40, 'x');
    const Case cases[] = {
        {"within the limit", "+OK\r\n0123456789abcd\r\n.\r\n", 1, "0123456789abcd\r\n"},
        {"a byte over it", "+OK\r\n0123456789abcde\r\n.\r\n", 2, ""},
        {"a long line, stuffed dots after it", "+OK\r\n" + line + "\r\n..\r\n...\r\n.\r\n", 2, ""},
        {"a long line without its line end", "+OK\r\n" + line + "\n.\n", 2, ""},
        {"closed after the limit", "+OK\r\n" + line + "\r\nmore", -1, ""},
        {"more than asked after the limit", "+OK\r\n" + line + "\r\n.\r\n+OK\r\n", -1, "", true},
    };
    RunCases<CPOP3Client>(cases, [](CPOP3Client& client, std::string& mail) {
        return Retrieved(client.Retrieve(1, mail, -1, 16));
    });
}

// Whatever LIST said of its size, a mail read takes no more room than the limit: one just
// within it does not leave the text twice as large as the limit.
TEST(ReplyReaderTest, Pop3RetrieveTakesNoRoomPastTheLimit) {
    const std::size_t limit = 1000000;
    std::string mail;
    while (mail.size() < limit) mail += std::string(98, 'x') + "\r\n";
    for (long long listed : {-1LL, 1000LL}) {
        CPOP3Client client;
        std::string got;
        Converse(client, "+OK\r\n" + mail + ".\r\n", 1 << 20, [&] {
            EXPECT_EQ(client.Retrieve(1, got, listed, limit), CPOP3Client::ERetrieved::Mail);
        });
        EXPECT_EQ(got, mail);
        EXPECT_LE(got.capacity(), limit + 4) << "LIST size " << listed;
    }
}

TEST(ReplyReaderTest, Pop3UidList) {
    for (std::size_t piece : kPieces) {
        CPOP3Client client;
        std::map<std::string, std::string> uids;
        Converse(client, "+OK\r\n1 a#1\r\n2 abc def\r\n3\r\n.\r\n", piece,
                 [&] { EXPECT_TRUE(client.GetUidList(uids)); });
        EXPECT_EQ(uids, (std::map<std::string, std::string>{{"1", "a#1"}, {"2", "abc def"}})) << piece;
    }
    // A number listed twice with two IDs has no clear one; the same line twice is harmless.
    CPOP3Client client;
    std::map<std::string, std::string> uids;
    std::set<std::string> twice;
    Converse(client, "+OK\r\n1 a\r\n1 b\r\n2 c\r\n2 c\r\n.\r\n", 1 << 20,
             [&] { EXPECT_TRUE(client.GetUidList(uids, &twice)); });
    EXPECT_EQ(uids, (std::map<std::string, std::string>{{"1", "a"}, {"2", "c"}}));
    EXPECT_EQ(twice, std::set<std::string>{"1"});
}

TEST(ReplyReaderTest, Imap4FetchMail) {
    const Case cases[] = {
        {"literal", "* 1 FETCH (UID 7 RFC822 {5}\r\nab\r\nc)\r\nW000 OK done\r\n", 1, "ab\r\nc"},
        {"UID after the literal", "* 1 FETCH (RFC822 {1}\r\nx UID 7)\r\nW000 OK done\r\n", 1, "x"},
        {"flag update first", "* 3 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 7 BODY[] {0}\r\n)\r\nW000 OK\r\n", 1,
         ""},
        {"refused", "W000 NO gone\r\n", 0, ""},
        {"refused with BAD", "W000 bad\r\n", 0, ""},
        {"OK without the mail", "* 1 FETCH (UID 7 FLAGS ())\r\nW000 OK\r\n", 0, ""},
        {"another UID", "* 1 FETCH (UID 8 RFC822 {1}\r\nx)\r\nW000 OK done\r\n", -1, ""},
        {"without its UID", "* 1 FETCH (RFC822 {1}\r\nx)\r\nW000 OK done\r\n", -1, ""},
        {"UID 0", "* 1 FETCH (UID 0 RFC822 {1}\r\nx)\r\nW000 OK done\r\n", -1, ""},
        {"two UIDs", "* 1 FETCH (UID 7 uid 8 RFC822 {1}\r\nx)\r\nW000 OK done\r\n", -1, ""},
        {"two bodies", "* 1 FETCH (UID 7 RFC822 {1}\r\nx BODY[] {1}\r\ny)\r\nW000 OK done\r\n", -1, ""},
        {"two responses with a body",
         "* 1 FETCH (UID 7 RFC822 {1}\r\nx)\r\n* 1 FETCH (UID 7 RFC822 NIL)\r\nW000 OK done\r\n", -1, ""},
        {"empty line", "\r\nW000 OK done\r\n", -1, ""},
        {"status run together", "* 1 FETCH (UID 7 RFC822 {1}\r\nx)\r\nW000 OKAY\r\n", -1, ""},
        {"no status", "W000\r\n", -1, ""},
        {"continuation", "+ go on\r\nW000 OK\r\n", -1, ""},
        {"foreign tag", "W999 OK done\r\n", -1, ""},
        {"literal cut short", "* 1 FETCH (UID 7 RFC822 {100}\r\n0123456789)\r\nW000 OK\r\n", -1, ""},
        {"malformed literal", "* 1 FETCH (UID 7 RFC822 {99999999999}\r\n", -1, ""},
        {"more than asked", "W000 NO gone\r\n* 1 EXISTS\r\n", -1, "", true},
        // A line over 1 MiB: what it holds cannot be told, but the answer is read to its end.
        {"a long line, then its literal", "* 1 FETCH (UID 7 FLAGS (" + std::string(1 << 20, 'x') +
                                              ") RFC822 {5}\r\nab\r\nc)\r\nW000 OK done\r\n", 2, "", true},
        {"the mail, then a long line", "* 1 FETCH (UID 7 RFC822 {1}\r\nx)\r\n* OK " + std::string(1 << 20, 'x') +
                                           "\r\nW000 OK done\r\n", 2, "", true},
        {"a long line announcing a literal too large", "* 1 FETCH (UID 7 X " + std::string(1 << 20, 'x') +
                                                           " {99999999999}\r\n", -1, "", true},
    };
    RunCases<CIMAP4Client>(cases, [](CIMAP4Client& client, std::string& mail) {
        return Fetched(client.FetchMail(7, mail));
    });
}

// A row of the list of mails with a line over 1 MiB is left out of the list, which says so;
// the rows around it are read and the answer to its end.
TEST(ReplyReaderTest, Imap4ListWithALongRow) {
    std::string answer = "* 3 EXISTS\r\n* 1 FETCH (UID 1 RFC822.SIZE 5 FLAGS ())\r\n* 2 FETCH (UID 2 RFC822.SIZE 5 FLAGS (" +
                         std::string(1 << 20, 'k') + "))\r\n* 3 FETCH (UID 3 RFC822.SIZE 5 FLAGS ())\r\nW000 OK done\r\n";
    CIMAP4Client client;
    CIMAP4Listing listing;
    std::string rest;
    Converse(client, answer, 1 << 20, [&] {
        EXPECT_TRUE(client.GetNewUids(1, listing));
        EXPECT_FALSE(client.ReadLine(rest));
    });
    ASSERT_EQ(listing.mails.size(), 2u);
    EXPECT_EQ(listing.mails[0].uid, 1u);
    EXPECT_EQ(listing.mails[1].uid, 3u);
    EXPECT_FALSE(listing.fault.empty());
}

// Waiting for the go-ahead for a literal: the tagged refusal, or anything else than a
// continuation or untagged data, which is a protocol error. (A go-ahead followed by the
// tagged answer would be data beyond the continuation for this peer, which sends at once.)
TEST(ReplyReaderTest, Imap4Continuation) {
    const Case cases[] = {
        {"refused", "W000 NO [AUTHENTICATIONFAILED] no\r\n", 0, ""},
        {"untagged, then refused", "* 4 EXISTS\r\nW000 BAD no\r\n", 0, ""},
        {"ended with OK", "W000 OK done\r\n", 0, ""},
        {"empty line", "\r\n+ go on\r\nW000 OK done\r\n", -1, ""},
        {"run together", "+go\r\nW000 OK done\r\n", -1, ""},
        {"goodbye", "* BYE later\r\n", -1, ""},
        {"another tag", "W001 OK\r\n", -1, ""},
    };
    // LOGIN with a password that must go as a literal waits for the go-ahead.
    RunCases<CIMAP4Client>(cases,
                           [](CIMAP4Client& client, std::string&) { return client.Login("bob", "pass\r\nword"); });
}

// A server that goes silent in the middle of a session fails that session: a protocol
// error that names the time-out, not a broken connection.
TEST(ReplyReaderTest, SilentServer) {
    sockaddr_in sa;
    int listener = Listen(sa);
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    });
    CIMAP4Client client;
    client.Create(0, nullptr, false, nullptr, KVL::CProtocolRange(), AF_INET);
    client.SetTimeout(1);
    client.Connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa, "127.0.0.1");
    std::string what;
    try {
        client.Simple("NOOP");
    } catch (const CProtocolError& e) {
        what = e.what();
    }
    client.Close();
    peer.join();
    ::close(listener);
    EXPECT_EQ(what, "the server sent nothing within 1 seconds");
}

// A peer that sends first and then drip every 100 ms until the client goes: the answer
// must end with the time-out of 1 s however long the drip would go on. Returns the text of
// the protocol error.
std::string DripError(CMailClientSocket& client, const std::string& first, const std::string& drip,
                      const std::function<void()>& call) {
    sockaddr_in sa;
    int listener = Listen(sa);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        while (!done && ::send(fd, drip.data(), drip.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(fd);
    });
    client.Create(0, nullptr, false, nullptr, KVL::CProtocolRange(), AF_INET);
    client.SetTimeout(1);
    client.Connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa, "127.0.0.1");
    std::string what = "no protocol error";
    try {
        call();
    } catch (const CProtocolError& e) {
        what = e.what();
    }
    done = true;
    client.Close();
    peer.join();
    ::close(listener);
    return what;
}

const char kLate[] = "the server did not complete its answer within 1 seconds";
const char kSlow[] = "the server sent less than 256 bytes within 1 seconds";

TEST(ReplyReaderTest, Pop3DripsEndWithTheTimeOut) {
    struct {
        const char* name;
        std::string first, drip;
        bool retrieve;
        const char* error;
    } cases[] = {
        {"greeting a byte at a time", "+OK", "x", false, kLate},
        {"mail data a line at a time", "+OK\r\n", "x\r\n", true, kSlow},
        {"blank mail lines", "+OK\r\n", "\r\n", true, kSlow},
    };
    for (const auto& c : cases) {
        CPOP3Client client;
        std::string mail;
        std::string what = DripError(client, c.first, c.drip, [&] {
            if (c.retrieve) client.Retrieve(1, mail);
            else client.ReadReply();
        });
        EXPECT_EQ(what, c.error) << c.name;
    }
}

TEST(ReplyReaderTest, Imap4DripsEndWithTheTimeOut) {
    struct {
        const char* name;
        std::string first, drip;
        int call;  // 0 NOOP, 1 the mail of UID 7, 2 the list of new mails
        const char* error;
    } cases[] = {
        {"untagged lines to NOOP", "", "* OK still here\r\n", 0, kLate},
        {"tagged line a byte at a time", "W000 O", "K", 0, kLate},
        {"a literal a byte at a time", "* 1 FETCH (UID 7 RFC822 {100000}\r\n", "x", 1, kSlow},
        {"a listing a line at a time", "", "* 1 FETCH (UID 1)\r\n", 2, kSlow},
    };
    for (const auto& c : cases) {
        CIMAP4Client client;
        std::string mail;
        CIMAP4Listing listing;
        std::string what = DripError(client, c.first, c.drip, [&] {
            if (c.call == 0) client.Simple("NOOP");
            else if (c.call == 1) client.FetchMail(7, mail);
            else client.GetNewUids(1, listing);
        });
        EXPECT_EQ(what, c.error) << c.name;
    }
}

// Mail data slower than the time-out but faster than the least rate arrives: 4000 bytes
// in pieces of 50 every 20 ms take longer than the 1 s time-out.
TEST(ReplyReaderTest, SteadyDataLongerThanTheTimeOut) {
    std::string body;
    while (body.size() < 4000) body += "0123456789012345678901234567890123456789012345\r\n";
    CPOP3Client pop3;
    std::string mail;
    Converse(pop3, "+OK\r\n" + body + ".\r\n", 50, [&] { EXPECT_EQ(pop3.Retrieve(1, mail), CPOP3Client::ERetrieved::Mail); },
             std::chrono::milliseconds(20), 1);
    EXPECT_EQ(mail, body);
    CIMAP4Client imap4;
    Converse(imap4, "* 1 FETCH (UID 7 RFC822 {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\nW000 OK\r\n",
             50, [&] { EXPECT_EQ(imap4.FetchMail(7, mail), CIMAP4Client::EFetched::Mail); }, std::chrono::milliseconds(20), 1);
    EXPECT_EQ(mail, body);
}
