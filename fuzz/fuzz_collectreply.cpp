// Fuzz target: what a hostile POP3 or IMAP4 server sends to the collectors. The first byte
// picks the protocol; the rest is the server's whole answer, read through the clients'
// public commands over a socket pair whose server side is closed after it (for IMAP4 also
// straight through the FETCH item reader).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collect/IMAP4Client.h"
#include "collect/IMAP4FetchItems.h"
#include "collect/MailClientSocket.h"
#include "collect/POP3Client.h"
#include "kvl/CException.h"

namespace {

// A client on one end of a socket pair; the fuzz input waits on the other end.
template <class Client>
class CFed : public Client {
public:
    bool Feed(const std::uint8_t* data, std::size_t size) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        int room = 1 << 20;
        ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        bool written = ::send(pair[1], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
        // The server stops sending but still takes what the client sends.
        ::shutdown(pair[1], SHUT_WR);
        m_nServer = pair[1];
        this->m_hSocket.store(pair[0]);
        this->m_nFamily = AF_UNIX;
        this->SetTimeout(1);
        return written;
    }
    ~CFed() override {
        if (m_nServer >= 0) ::close(m_nServer);
    }

private:
    int m_nServer = -1;
};

void RunPOP3(const std::uint8_t* data, std::size_t size) {
    CFed<CPOP3Client> client;
    if (!client.Feed(data, size)) return;
    client.ReadReply();
    client.m_strTimeStamp = FindApopTimeStamp(client.m_strLastReply);
    client.GetCapabilities();
    client.Login("alice", "secret", true);
    client.AuthCramMd5("alice", "secret");
    std::map<int, long long> sizes;
    std::set<int> sizedTwice;
    client.GetSizeList(sizes, &sizedTwice);
    std::map<std::string, std::string> uids;
    std::set<std::string> idTwice;
    client.GetUidList(uids, &idTwice);
    std::string mail;
    client.Retrieve(1, mail);
}

// The FETCH item reader on the input as one response's text, with every "{" taken for a
// literal the response may hold; each item must point at a literal that exists.
void ReadItems(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t literals = 0;
    for (char c : text) literals += c == '{';
    unsigned number = 0;
    std::vector<CIMAP4FetchItem> items;
    try {
        if (!ReadFetchItems(text, literals, number, items)) return;
    } catch (const CProtocolError&) {
        return;
    }
    for (const CIMAP4FetchItem& item : items)
        if (item.name.empty() || item.literal >= static_cast<int>(literals)) __builtin_trap();
}

void RunIMAP4(const std::uint8_t* data, std::size_t size) {
    ReadItems(data, size);
    CFed<CIMAP4Client> client;
    if (!client.Feed(data, size)) return;
    client.WaitForTagged("*");
    client.Login("alice", "secret");
    int count = 0, next = 0;
    client.Select("INBOX", count, next);
    CIMAP4Listing listing;
    client.GetNewUids(1, listing);
    std::vector<unsigned> uids;
    client.SearchBefore(0, uids);
    std::string mail;
    client.FetchMail(1, mail);
    client.AddFlag(1, "\\Seen");
    client.Expunge({1, 2, 3, 7});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The clients print progress; the fuzzer's own report goes to standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    try {
        if (data[0] & 1) RunIMAP4(data + 1, size - 1);
        else RunPOP3(data + 1, size - 1);
    } catch (const KVL::CException&) {
        // A socket failure or time-out is the clients' way to give up.
    } catch (const CProtocolError&) {
        // So is an answer out of step with the protocol.
    }
    return 0;
}
