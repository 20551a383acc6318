// Mail exchangers that lately refused the connection or did not greet in time. Their other
// mails wait instead of holding a delivery thread for a whole time-out each; every host is
// told once per spell. Shared by the delivery threads, so thread-safe.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class CUnreachableHosts {
public:
    explicit CUnreachableHosts(int seconds = 300) : m_nSeconds(seconds) {}

    void SetPeriod(int seconds) { m_nSeconds = seconds; }
    int GetPeriod() const { return m_nSeconds; }
    // The host at address (with port) did not answer at now: remembered for the period.
    // The warning names hostName (the exchanger's name) and the address.
    void Remember(const std::string& address, const char* hostName, std::int64_t now);
    // True while the host is remembered; until: the end of its spell.
    bool IsRemembered(const std::string& address, std::int64_t now, std::int64_t* until = nullptr);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::int64_t> m_mapUntil;  // address -> end of the spell
    int m_nSeconds;
};
