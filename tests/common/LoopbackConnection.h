// A listener on a free loopback port with one client connected to it: the client's socket
// and the server side as the framework accepted it.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/ServerSocket.h"

// A client socket connected to port on 127.0.0.1.
inline int ConnectLoopbackClient(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return client;
}

struct CLoopbackConnection {
    CListenSocket listener;
    int client = -1;
    CServerSocket* server = nullptr;

    CLoopbackConnection() {
        listener.Open("127.0.0.1", 0, AF_INET);
        listener.Listen(5);
        client = ConnectLoopbackClient(listener.GetLocalEndPoint().m_nPort);
        int port = 0;
        KVL::CString address;
        server = listener.AcceptConnection(port, address, 16);
        EXPECT_STREQ(address, "127.0.0.1");
        EXPECT_NE(port, 0);
    }
    ~CLoopbackConnection() {
        delete server;
        if (client >= 0) ::close(client);
    }
    CLoopbackConnection(const CLoopbackConnection&) = delete;
    CLoopbackConnection& operator=(const CLoopbackConnection&) = delete;

    void Send(const std::string& s) { ASSERT_EQ(::send(client, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
    // What one receive brings.
    std::string ReceiveSome() {
        char buffer[256];
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Everything until the server side closes.
    std::string ReceiveAll() {
        std::string data;
        char buffer[256];
        ssize_t n;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) data.append(buffer, static_cast<std::size_t>(n));
        return data;
    }
};
