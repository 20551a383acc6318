// A scripted SMTP server on loopback for the client tests: each accepted connection plays
// the next script of steps (read a line and check its start, send a reply, pause, hold until
// released, take the mail data at once or slowly, turn TLS on, hang up, drip a text until the
// client goes) and records what the client sent.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvl/CSecureSocket.h"

struct Step {
    enum Kind { reply, expect, data, slowData, pause, startTLS, hangUp, drip, hold };
    Kind kind;
    std::string text;  // reply: the bytes to send; expect: the start the line must have
    int bytes = 0;     // slowData: the most taken at a time
    int milliseconds = 0;  // pause: its length; slowData: between two takes
};

inline Step Reply(const std::string& text) { return {Step::reply, text}; }
inline Step Expect(const std::string& start) { return {Step::expect, start}; }
// Reads the mail data up to and including the dot line.
inline Step TakeData() { return {Step::data, ""}; }
// Takes the mail data at most bytes at a time, every so many milliseconds, until the client
// closes the connection.
inline Step TakeDataSlowly(int bytes, int milliseconds) { return {Step::slowData, "", bytes, milliseconds}; }
inline Step Pause(int milliseconds) { return {Step::pause, "", 0, milliseconds}; }
inline Step TurnTLSOn() { return {Step::startTLS, ""}; }
inline Step HangUp() { return {Step::hangUp, ""}; }
// Sends the text every 100 ms until the client closes the connection.
inline Step Drip(const std::string& text) { return {Step::drip, text}; }
// Waits until Release, or ends the script when the client closes the connection first.
inline Step Hold() { return {Step::hold, ""}; }

class FakeSmtpServer {
public:
    // certificate: the "Certificate" name for STARTTLS (empty: no TLS); receiveBuffer: the
    // receive buffer of the connections (0: the system's), small for a peer that takes
    // little at a time.
    explicit FakeSmtpServer(std::vector<std::vector<Step>> scripts, const char* certificate = "",
                            int receiveBuffer = 0)
        : m_scripts(std::move(scripts)) {
        m_listener.Create(0, "127.0.0.1", false, certificate, KVL::CProtocolRange(), AF_INET);
        // Set before listening, so the window offered from the start is small.
        if (receiveBuffer > 0)
            ::setsockopt(m_listener.GetHandle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        m_listener.Listen(5);
        m_nPort = m_listener.GetLocalEndPoint().GetPort();
        m_listener.SetTimeout(20);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeSmtpServer() {
        m_bStop = true;
        m_listener.KVL::CSocket::Shutdown(SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
    }

    int Port() const { return m_nPort; }
    // Every line the client sent (CR LF removed), across connections, "|" between connections.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::string AllLines() {
        std::string all;
        for (const std::string& l : Lines()) all += l + "\n";
        return all;
    }
    // The mail data of each DATA, with the dot line.
    std::vector<std::string> Mails() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mails;
    }
    int Connections() const { return m_nConnections.load(); }
    // Lets every Hold step, now and later, go on.
    void Release() { m_bReleased = true; }
    // Whether a Hold step ended because the client closed the connection.
    bool ClientLeft() const { return m_bClientLeft.load(); }
    // Bytes TakeDataSlowly took so far.
    std::size_t SlowlyTaken() const { return m_nSlowlyTaken.load(); }
    // Steps that did not see what they expected.
    std::vector<std::string> Mismatches() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mismatches;
    }

private:
    void Serve() {
        for (std::size_t n = 0; n < m_scripts.size() && !m_bStop; ++n) {
            KVL::CSecureSocket conn;
            KVL::CSocketEndPoint peer;
            try {
                if (!m_listener.IsReadable(20)) return;
                m_listener.Accept(conn, peer);
            } catch (const KVL::CException&) {
                return;
            }
            ++m_nConnections;
            conn.SetTimeout(20);
            try {
                Play(conn, m_scripts[n]);
            } catch (const KVL::CException&) {
            }
            try {
                conn.Close();
            } catch (const KVL::CException&) {
            }
            Record("|");
        }
    }

    void Play(KVL::CSecureSocket& conn, const std::vector<Step>& script) {
        for (const Step& step : script) {
            switch (step.kind) {
            case Step::reply:
                conn.Send(step.text.data(), static_cast<int>(step.text.size()));
                break;
            case Step::expect: {
                std::string line;
                if (!ReadLine(conn, line)) return;
                Record(line);
                if (line.compare(0, step.text.size(), step.text) != 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_mismatches.push_back("expected \"" + step.text + "\", got \"" + line + "\"");
                }
                break;
            }
            case Step::data: {
                std::string data;
                char c;
                while (conn.Receive(&c, 1) == 1) {
                    data += c;
                    if (data == ".\r\n" || (data.size() >= 5 && data.compare(data.size() - 5, 5, "\r\n.\r\n") == 0))
                        break;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_mails.push_back(data);
                break;
            }
            case Step::slowData: {
                std::vector<char> piece(static_cast<std::size_t>(step.bytes));
                std::size_t taken = 0;
                int n;
                while (!m_bStop && (n = conn.Receive(piece.data(), step.bytes)) > 0) {
                    taken += static_cast<std::size_t>(n);
                    m_nSlowlyTaken = taken;
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
                }
                return;
            }
            case Step::pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
                break;
            case Step::startTLS:
                conn.Negotiate();
                break;
            case Step::hangUp:
                return;
            case Step::hold:
                while (!m_bReleased && !m_bStop) {
                    char c;
                    if (conn.IsReadable(0) && conn.Receive(&c, 1, MSG_PEEK) <= 0) {
                        m_bClientLeft = true;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                break;
            case Step::drip:
                // Ends with the exception of the send that finds the connection closed.
                while (!m_bStop) {
                    conn.Send(step.text.data(), static_cast<int>(step.text.size()));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return;
            }
        }
        // Whatever else the client says (QUIT) is recorded, not judged.
        std::string line;
        while (ReadLine(conn, line)) {
            Record(line);
            if (line == "QUIT") {
                const char bye[] = "221 2.0.0 bye\r\n";
                conn.Send(bye, sizeof bye - 1);
                return;
            }
        }
    }

    static bool ReadLine(KVL::CSecureSocket& conn, std::string& line) {
        line.clear();
        char c;
        while (conn.Receive(&c, 1) == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line += c;
        }
        return false;
    }

    void Record(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }

    std::vector<std::vector<Step>> m_scripts;
    KVL::CSecureSocket m_listener;
    int m_nPort = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bReleased{false};
    std::atomic<bool> m_bClientLeft{false};
    std::atomic<int> m_nConnections{0};
    std::atomic<std::size_t> m_nSlowlyTaken{0};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_mails;
    std::vector<std::string> m_mismatches;
};
