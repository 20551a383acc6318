// Evaluates SPF for lines "sender<TAB>helo<TAB>client address" read from standard input
// and prints each result code on a line of its own, as MAIL FROM would get it.
#include <arpa/inet.h>

#include <cstring>
#include <iostream>
#include <string>

#include "common/Spf.h"
#include "kvl/CException.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) {
            std::cout << "bad line" << std::endl;
            continue;
        }
        std::string sender = line.substr(0, a), helo = line.substr(a + 1, b - a - 1), client = line.substr(b + 1);
        KVL::CIPv4Address v4;
        KVL::CIPv6Address v6;
        KVL::IIPAddress* address = &v4;
        in6_addr six;
        if (client.find(':') == std::string::npos) {
            try {
                v4.Set(client.c_str());
            } catch (const KVL::CException&) {
                std::cout << "bad address" << std::endl;
                continue;
            }
        } else if (inet_pton(AF_INET6, client.c_str(), &six) != 1) {
            std::cout << "bad address" << std::endl;
            continue;
        } else if (IN6_IS_ADDR_V4MAPPED(&six)) {
            // What an IPv4 client looks like on a dual-stack socket: the server sees IPv4.
            in_addr four;
            std::memcpy(&four, six.s6_addr + 12, sizeof four);
            v4.Set(four);
        } else {
            v6.Set(six);
            address = &v6;
        }
        std::cout << Address::SPF::CheckSender(sender.c_str(), helo.c_str(), address) << std::endl;
    }
    return 0;
}
