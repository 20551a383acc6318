// TLS sockets over loopback: handshakes with the openssl command-line client, the peer
// check of a client, data in chunks of every size, STARTTLS in place, ending a session, the
// time-out over a handshake and a Receive of a peer that drips.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestCertificates.h"
#include "kvl/CChildProcess.h"
#include "kvl/CSecureSocket.h"

using namespace KVL;
using namespace TestSupport;

namespace {

SECURITY_STATUS SecurityStatusOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CSecurityException& e) {
        return e.GetStatus();
    }
    return 0;
}

// True when the call fails with a socket or security error (which one depends on timing).
bool Fails(const std::function<void()>& f) {
    try {
        f();
    } catch (const CSecurityException&) {
        return true;
    } catch (const CSocketException&) {
        return true;
    }
    return false;
}

// Bytes up to and including the first LF, read one at a time (as the line reader does).
std::string ReadLine(CSocket& s) {
    std::string line;
    char c;
    while (s.Receive(&c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

// A server socket that reads ahead into a buffer of its own, as the servers' line reader does.
class CBufferingSocket : public CSecureSocket {
public:
    // Reads whatever has arrived and returns the first line; the rest stays buffered.
    std::string ReadLineBuffered() {
        while (m_buffer.find('\n') == std::string::npos) {
            char chunk[256];
            int n = Receive(chunk, sizeof chunk);
            if (n == 0) break;
            m_buffer.append(chunk, n);
        }
        size_t end = m_buffer.find('\n');
        std::string line = m_buffer.substr(0, end == std::string::npos ? m_buffer.size() : end + 1);
        m_buffer.erase(0, line.size());
        return line;
    }
    std::string m_buffer;
    std::string m_dropped;

protected:
    void DropReceivedInput() override {
        m_dropped = m_buffer;
        m_buffer.clear();
    }
};

// A certificate made by the helper script, and a listener on a free loopback port whose
// accepted connections a server thread hands to a handler.
class TlsTest : public ::testing::Test {
protected:
    TlsTest()
        : config("MAILCONFIGDIR", dir.Path()), trust("SSL_CERT_FILE", dir / "certs/ca.pem"),
          noTrustDir("SSL_CERT_DIR", dir / "none") {}

    void SetUp() override {
        CChildProcess script(TOLVANE_TEST_HELPERS "/make-test-cert.sh");
        script.AddArgument((dir / "certs").c_str());
        script.AddArgument("localhost");
        script.SetCaptureOutput(true);
        ASSERT_TRUE(script.Run()) << script.GetOutput().GetBuffer();
    }

    void Listen(bool secure, const char* certificate = "localhost", const char* protocols = nullptr) {
        listener.Create(0, "127.0.0.1", secure, certificate, ParseCipherProtocols(protocols));
        listener.Listen(5);
        port = listener.GetLocalEndPoint().m_nPort;
    }

    // Accepts count connections one after the other on a server thread.
    void Serve(std::function<void(CSecureSocket&)> handler, int count = 1) {
        server = std::thread([this, handler, count] {
            for (int i = 0; i < count; ++i) {
                try {
                    CSecureSocket conn;
                    conn.SetTimeout(10);
                    CSocketEndPoint peer;
                    listener.Accept(conn, peer);
                    handler(conn);
                } catch (const CSecurityException& e) {
                    serverStatus = e.GetStatus();
                } catch (...) {
                    serverFailure = std::current_exception();
                }
            }
        });
    }

    void Join() {
        if (server.joinable()) server.join();
        if (serverFailure) std::rethrow_exception(serverFailure);
    }

    void TearDown() override {
        listener.Shutdown(SHUT_RDWR);
        if (server.joinable()) server.join();
    }

    CSecureSocket Client() { return CSecureSocket(); }

    TempDir dir;
    ScopedEnv config, trust, noTrustDir;
    CSecureSocket listener;
    unsigned short port = 0;
    std::thread server;
    std::atomic<SECURITY_STATUS> serverStatus{0};
    std::exception_ptr serverFailure;
};

// The name our rewrite gives to the cipher the openssl tool reports by OpenSSL's own name.
std::string ShortNameOfOpenSslCipher(const std::string& opensslName) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    std::string result;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        if (opensslName == SSL_CIPHER_get_name(c))
            result = CSecureSocket::ShortCipherName(SSL_CIPHER_standard_name(c)).GetBuffer();
    }
    SSL_CTX_free(ctx);
    return result;
}

// A TCP relay in front of a listener that, once drip is set, passes what the listener sends
// on a byte at a time, 100 ms apart: a peer that sends a byte of a TLS record now and then.
class CDripRelay {
public:
    explicit CDripRelay(unsigned short target) : m_nTarget(target) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 1);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CDripRelay() {
        m_bStop = true;
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    unsigned short Port() const { return m_nPort; }
    std::atomic<bool> drip{false};

private:
    void Run() {
        int client = accept(m_listener, nullptr, nullptr);
        if (client < 0) return;
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_nTarget);
        std::string pending;
        auto next = std::chrono::steady_clock::now();
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            while (!m_bStop) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                poll(fds, 2, 20);
                char buffer[65536];
                if (fds[0].revents) {
                    ssize_t n = recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
                }
                if (fds[1].revents) {
                    ssize_t n = recv(server, buffer, sizeof buffer, 0);
                    if (n > 0) pending.append(buffer, static_cast<size_t>(n));
                }
                if (pending.empty()) continue;
                if (!drip) {
                    send(client, pending.data(), pending.size(), MSG_NOSIGNAL);
                    pending.clear();
                } else if (std::chrono::steady_clock::now() >= next) {
                    send(client, pending.data(), 1, MSG_NOSIGNAL);
                    pending.erase(0, 1);
                    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                }
            }
        }
        close(server);
        close(client);
    }

    unsigned short m_nTarget;
    unsigned short m_nPort = 0;
    int m_listener = -1;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

}  // namespace

// Each byte comes well within the time-out of one read, yet the handshake and the Receive
// end with the time-out, not when the peer is done: a byte every 100 ms would take minutes.
TEST_F(TlsTest, APeerThatDripsCannotStretchAHandshakeOrAReceive) {
    Listen(true);
    Serve(
        [&](CSecureSocket& conn) {
            // After the client's word, a line of 1000 bytes in one record.
            if (ReadLine(conn) != "go\n") return;
            conn.Send((std::string(999, 'x') + "\n").c_str());
            char c;
            conn.Receive(&c, 1);
        },
        2);
    using Clock = std::chrono::steady_clock;
    {
        CDripRelay relay(port);
        relay.drip = true;
        CSecureSocket client;
        client.Create(0, nullptr, true, nullptr, CProtocolRange());
        client.SetTimeout(1);
        auto start = Clock::now();
        EXPECT_TRUE(Fails([&] { client.Connect("localhost", relay.Port()); }));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    {
        CDripRelay relay(port);
        CSecureSocket client;
        client.Create(0, nullptr, true, nullptr, CProtocolRange());
        client.SetTimeout(10);
        client.Connect("localhost", relay.Port());
        relay.drip = true;
        client.Send("go\n");
        client.SetTimeout(1);
        char buffer[2000];
        auto start = Clock::now();
        EXPECT_TRUE(Fails([&] { client.Receive(buffer, sizeof buffer); }));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        client.Close();
    }
    Join();
}

TEST_F(TlsTest, OpensslClientCompletesTheHandshake) {
    Listen(true);
    struct Case {
        const char* option;
        const char* protocol;
    } cases[] = {{"-tls1_3", "TLSv1.3"}, {"-tls1_2", "TLSv1.2"}};
    for (const Case& c : cases) {
        std::string protocol, cipher, received;
        Serve([&](CSecureSocket& conn) {
            // The accept has shaken hands already.
            protocol = conn.GetProtocolName().GetBuffer();
            cipher = conn.GetCipherName().GetBuffer();
            received = ReadLine(conn);
        });
        CChildProcess sclient("/usr/bin/openssl");
        for (std::string arg : {std::string("s_client"), std::string("-connect"), "127.0.0.1:" + std::to_string(port),
                                std::string("-servername"), std::string("localhost"), std::string("-verify_hostname"),
                                std::string("localhost"), std::string("-verify_return_error"), std::string("-CAfile"),
                                dir / "certs/ca.pem", std::string(c.option)})
            sclient.AddArgument(arg.c_str());
        sclient.SetInput("hello over tls\n", 15);
        sclient.SetCaptureOutput(true);
        sclient.SetTimeLimit(20000);
        bool ok = sclient.Run();
        Join();
        std::string out = sclient.GetOutput().GetBuffer();
        EXPECT_TRUE(ok) << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        EXPECT_EQ(serverStatus.load(), 0);
        EXPECT_EQ(received, "hello over tls\n");
        EXPECT_EQ(protocol, c.protocol);
        // The tool names the cipher by OpenSSL's own name: "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384".
        std::string marker = std::string("New, ") + c.protocol + ", Cipher is ";
        size_t at = out.find(marker);
        ASSERT_NE(at, std::string::npos) << out;
        std::string name = out.substr(at + marker.size());
        name = name.substr(0, name.find('\n'));
        EXPECT_FALSE(cipher.empty());
        EXPECT_EQ(cipher, ShortNameOfOpenSslCipher(name)) << name;
    }
}

TEST(TlsNames, ShortCipherNames) {
    struct Case {
        const char* standard;
        const char* shortName;
    } cases[] = {
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES-256-GCM-SHA384"},
        {"TLS_AES_128_GCM_SHA256", "AES-128-GCM-SHA256"},
        {"TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305-SHA256"},
        {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA-AES-128-CBC-SHA"},
        {"NOUNDERSCORE", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(CSecureSocket::ShortCipherName(c.standard), c.shortName) << c.standard;
    CSecureSocket plain;
    EXPECT_STREQ(plain.GetProtocolName(), "");
    EXPECT_STREQ(plain.GetCipherName(), "");
}

TEST_F(TlsTest, ClientChecksTheNameItMeant) {
    Listen(true);
    Serve([&](CSecureSocket& conn) { ReadLine(conn); }, 4);
    {
        CaptureLog log;
        CSecureSocket client;
        client.Create(0, nullptr, true, nullptr, CProtocolRange());
        client.SetTimeout(10);
        EXPECT_EQ(SecurityStatusOf([&] { client.Connect("127.0.0.1", port, "wrong.example.org"); }),
                  CERT_E_CN_NO_MATCH);
        EXPECT_FALSE(client.IsSessionUp());
        EXPECT_TRUE(log->Contains("error 0x800B010F in pChainContext->rgpChain[0]->rgpElement[0]: dwErrorStatus="))
            << log->All();
        EXPECT_TRUE(log->Contains("Subject: Tolvane Test, localhost")) << log->All();
        EXPECT_TRUE(log->Contains("CSecureSocket::VerifyCertificate returned 0x800B010F")) << log->All();
    }
    // The host it was told, the address it connected to (the certificate names 127.0.0.1),
    // and a name given beside the address.
    std::vector<std::function<void(CSecureSocket&)>> connects = {
        [&](CSecureSocket& c) { c.Connect("localhost", port); },
        [&](CSecureSocket& c) {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            c.Connect(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        },
        [&](CSecureSocket& c) { c.Connect("127.0.0.1", port, "LOCALHOST"); },
    };
    for (auto& connect : connects) {
        CSecureSocket client;
        client.Create(0, nullptr, true, nullptr, CProtocolRange());
        client.SetTimeout(10);
        connect(client);
        EXPECT_TRUE(client.IsSessionUp());
        EXPECT_STREQ(client.GetProtocolName(), "TLSv1.3");
        client.Send("bye\n");
    }
    Join();
}

TEST_F(TlsTest, AnUntrustedServerIsRejected) {
    Listen(true);
    Serve([&](CSecureSocket& conn) { ReadLine(conn); });
    ScopedEnv other("SSL_CERT_FILE", dir / "nothing.pem");
    CSecureSocket client;
    client.Create(0, nullptr, true, nullptr, CProtocolRange());
    client.SetTimeout(10);
    EXPECT_EQ(SecurityStatusOf([&] { client.Connect("localhost", port); }), CERT_E_UNTRUSTEDROOT);
    client.Close();
    Join();
}

TEST_F(TlsTest, DataRoundTripsInChunksOfEverySize) {
    Listen(true);
    // The server echoes with reads of changing sizes.
    Serve([&](CSecureSocket& conn) {
        std::vector<char> buffer(70000);
        for (int size = 1;; size = size * 7 % 65537) {
            int n = conn.Receive(buffer.data(), size);
            if (n == 0) break;
            conn.Send(buffer.data(), n);
        }
        conn.Shutdown(SHUT_WR);
    });
    CSecureSocket client;
    client.Create(0, nullptr, true, nullptr, CProtocolRange());
    client.SetTimeout(30);
    client.Connect("localhost", port);

    // Chunk sizes: every size from 1 to 64 KiB.
    const int maxChunk = 65536;
    std::vector<char> pattern(2 * maxChunk);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + i / 251);
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
        try {
            size_t offset = 0;
            for (int size = 1; size <= maxChunk; ++size) {
                client.Send(pattern.data() + offset, size);
                offset = (offset + size) % maxChunk;
            }
            client.Shutdown(SHUT_WR);
        } catch (...) {
            sendFailed = true;
        }
    });
    // The echo comes back through reads of changing sizes; it must be the stream that was sent.
    std::vector<char> buffer(maxChunk);
    int chunk = 1, inChunk = 0;
    size_t chunkOffset = 0;
    long long total = 0;
    bool same = true;
    for (int readSize = 1;; readSize = readSize % maxChunk + 1) {
        int n = client.Receive(buffer.data(), readSize);
        if (n == 0) break;
        ASSERT_GT(n, 0);
        ASSERT_LE(n, readSize);
        total += n;
        for (int done = 0; done < n && same;) {
            int piece = std::min(n - done, chunk - inChunk);
            same = std::memcmp(buffer.data() + done, pattern.data() + chunkOffset + inChunk, piece) == 0;
            done += piece;
            inChunk += piece;
            if (inChunk == chunk) {
                chunkOffset = (chunkOffset + chunk) % maxChunk;
                ++chunk;
                inChunk = 0;
            }
        }
        if (!same) break;
    }
    sender.join();
    Join();
    EXPECT_FALSE(sendFailed.load());
    EXPECT_TRUE(same);
    EXPECT_EQ(total, static_cast<long long>(maxChunk) * (maxChunk + 1) / 2);
}

TEST_F(TlsTest, StartTlsTurnsAPlainConnectionIntoTlsInPlace) {
    Listen(false);
    std::string secondLine, dropped, protocol;
    bool wasUp = true;
    server = std::thread([&] {
        try {
            CBufferingSocket conn;
            conn.SetTimeout(10);
            CSocketEndPoint peer;
            listener.Accept(conn, peer);
            // The client sends a command after STARTTLS without waiting: it is read ahead in
            // clear and must not count as a command of the protected session.
            if (conn.ReadLineBuffered() != "STARTTLS\r\n") return;
            wasUp = conn.IsSessionUp();
            conn.Send("220 ready to start TLS\r\n");
            conn.SetCertificate("localhost");
            conn.Negotiate();
            dropped = conn.m_dropped;
            protocol = conn.GetProtocolName().GetBuffer();
            secondLine = conn.ReadLineBuffered();
            conn.Send("250 hello\r\n");
            conn.ReadLineBuffered();
        } catch (const CSecurityException& e) {
            serverStatus = e.GetStatus();
        }
    });
    CBufferingSocket client;
    client.Create(0, nullptr, false, nullptr, CProtocolRange());
    client.SetTimeout(10);
    client.Connect("127.0.0.1", port);
    client.Send("STARTTLS\r\nMAIL FROM:<injected@example.org>\r\n");
    // The server's reply arrives together with nothing else; after it the client shakes hands.
    EXPECT_EQ(client.ReadLineBuffered(), "220 ready to start TLS\r\n");
    client.Negotiate("localhost");
    EXPECT_TRUE(client.IsSecure());
    EXPECT_TRUE(client.IsSessionUp());
    client.Send("EHLO client.example.org\r\n");
    EXPECT_EQ(client.ReadLineBuffered(), "250 hello\r\n");
    client.Shutdown(SHUT_WR);
    Join();
    EXPECT_EQ(serverStatus.load(), 0);
    EXPECT_FALSE(wasUp);
    EXPECT_EQ(dropped, "MAIL FROM:<injected@example.org>\r\n");
    EXPECT_EQ(secondLine, "EHLO client.example.org\r\n");
    EXPECT_EQ(protocol, "TLSv1.3");
}

TEST_F(TlsTest, PlainTextWhereTheHandshakeShouldBeIsAnInvalidToken) {
    Listen(false, "localhost");
    Serve([&](CSecureSocket& conn) {
        // Reads the command a byte at a time: the pipelined line stays in the socket.
        if (ReadLine(conn) != "STARTTLS\r\n") return;
        conn.Send("220 ready to start TLS\r\n");
        conn.Negotiate();
    });
    CSecureSocket client;
    client.Create(0, nullptr, false, nullptr, CProtocolRange());
    client.SetTimeout(10);
    client.Connect("127.0.0.1", port);
    client.Send("STARTTLS\r\nEHLO client.example.org\r\n");
    EXPECT_EQ(ReadLine(client), "220 ready to start TLS\r\n");
    Join();
    EXPECT_EQ(serverStatus.load(), SEC_E_INVALID_TOKEN);
}

// Sends the header of a TLS handshake record of 16 KB and then its body a byte every 10 ms
// until the other side goes away or stop is set; returns the bytes of the body sent.
std::size_t DripHandshakeRecord(CSocket& peer, const std::atomic<bool>& stop) {
    peer.Send("\x16\x03\x03\x40\x00", 5, 0);
    std::size_t sent = 0;
    try {
        while (!stop && sent < 16384) {
            peer.Send("", 1, 0);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } catch (const CSocketException&) {
    }
    return sent;
}

// The whole handshake within the time-out, in either role: each byte of a record dripped
// well within the time-out does not make the wait start anew.
TEST_F(TlsTest, AHandshakeMustEndWithinTheTimeOut) {
    // Server role: the client drips its hello.
    Listen(true);
    std::atomic<bool> stop{false};
    std::atomic<int> serverError{0};
    server = std::thread([&] {
        CSecureSocket conn;
        conn.SetTimeout(1);
        CSocketEndPoint peer;
        try {
            listener.Accept(conn, peer);
        } catch (const CSocketException& e) {
            serverError = e.GetError();
        } catch (const CSecurityException&) {
            serverError = -1;
        }
        conn.Close();
    });
    CSocket client;
    client.Create(0, nullptr);
    client.SetTimeout(10);
    client.Connect("127.0.0.1", port);
    std::size_t dripped = DripHandshakeRecord(client, stop);
    Join();
    EXPECT_EQ(serverError.load(), 10053);
    EXPECT_LT(dripped, 16384u);
    client.Close();

    // Client role: the server drips its hello.
    CSocket raw;
    raw.Create(0, "127.0.0.1");
    raw.Listen(1);
    unsigned short rawPort = raw.GetLocalEndPoint().m_nPort;
    std::size_t drippedToClient = 0;
    std::thread dripper([&] {
        CSocket conn;
        CSocketEndPoint peer;
        raw.Accept(conn, peer);
        conn.SetTimeout(10);
        char hello[4096];
        conn.Receive(hello, sizeof hello);
        drippedToClient = DripHandshakeRecord(conn, stop);
    });
    CSecureSocket tls;
    tls.Create(0, nullptr, false, nullptr, CProtocolRange());
    tls.SetTimeout(1);
    tls.Connect("127.0.0.1", rawPort);
    tls.SetVerifyPeer(false);
    try {
        tls.Negotiate("localhost");
        ADD_FAILURE() << "no exception";
    } catch (const CSocketException& e) {
        EXPECT_EQ(e.GetError(), 10053);
    }
    tls.Close();
    dripper.join();
    EXPECT_LT(drippedToClient, 16384u);
    stop = true;
}

TEST_F(TlsTest, EndingASession) {
    Listen(true);
    std::atomic<int> lastReceive{-1};
    std::atomic<bool> receiving{false};
    Serve(
        [&](CSecureSocket& conn) {
            char c;
            receiving = true;
            lastReceive = conn.Receive(&c, 1);
        },
        2);
    {
        // The peer's close notification ends the stream: Receive returns 0.
        CSecureSocket client;
        client.Create(0, nullptr, true, nullptr, CProtocolRange());
        client.SetTimeout(10);
        client.Connect("localhost", port);
        client.Shutdown(SHUT_RDWR);
        EXPECT_FALSE(client.IsSessionUp());
        // Nothing more can be sent on the ended session.
        EXPECT_EQ(SecurityStatusOf([&] { client.Send("x", 1); }), SEC_E_CONTEXT_EXPIRED);
    }
    while (lastReceive.load() == -1) std::this_thread::yield();
    EXPECT_EQ(lastReceive.load(), 0);
    {
        // Another thread ends a session while its owner waits in Receive.
        CSecureSocket client;
        client.Create(0, nullptr, true, nullptr, CProtocolRange());
        client.SetTimeout(30);
        client.Connect("localhost", port);
        // The owner sees the end (0) or a socket error, depending on what the peer sends meanwhile.
        std::atomic<bool> ended{false};
        std::thread owner([&] {
            char c;
            try {
                ended = client.Receive(&c, 1) == 0;
            } catch (const CSocketException&) {
                ended = true;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(client.Shutdown(SHUT_RDWR));
        owner.join();
        EXPECT_TRUE(ended.load());
    }
    Join();
    EXPECT_EQ(lastReceive.load(), 0);
}

TEST_F(TlsTest, ServerWithoutUsableCertificate) {
    Listen(true, "no-such-certificate");
    CaptureLog log;
    Serve([&](CSecureSocket&) {});
    CSecureSocket client;
    client.Create(0, nullptr, true, nullptr, CProtocolRange());
    client.SetTimeout(10);
    EXPECT_TRUE(Fails([&] { client.Connect("localhost", port); }));
    Join();
    EXPECT_EQ(serverStatus.load(), SEC_E_NO_CREDENTIALS);
    EXPECT_TRUE(log->Contains("CSecureSocket::CreateCredentials: certificate \"no-such-certificate\" not usable, "
                              "error 0x80092004"))
        << log->All();
}

TEST_F(TlsTest, NoCommonProtocol) {
    Listen(true, "localhost", "TLS1_1");
    Serve([&](CSecureSocket&) {});
    CSecureSocket client;
    client.Create(0, nullptr, true, nullptr, ParseCipherProtocols("TLS1_2"));
    client.SetTimeout(10);
    EXPECT_TRUE(Fails([&] { client.Connect("localhost", port); }));
    Join();
    EXPECT_EQ(serverStatus.load(), SEC_E_UNSUPPORTED_FUNCTION);
}
