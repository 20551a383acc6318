// Mail exchangers that lately refused the connection, did not greet in time or fell silent
// later. Their other mails wait instead of holding a delivery thread for a whole time-out
// each; every host is told once per spell. Shared by the delivery threads, so thread-safe.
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
    // The host at address (with port) did not answer at now: remembered for the period,
    // or for atLeast seconds when that is longer. The warning names hostName (the
    // exchanger's name) and the address. Returns the end of its spell (0: none).
    // proven: it failed a whole try (refused, no greeting in time, stalled); otherwise it
    // is only suspected (its try was cut short for other mail), until a try proves it.
    std::int64_t Remember(const std::string& address, const char* hostName, std::int64_t now, int atLeast = 0,
                          bool proven = true);
    // Keeps a host that did not answer remembered from now on, as Remember does, without
    // telling it again: while a mail's exchangers are walked, those passed stay remembered
    // (one no longer remembered comes back suspected).
    void Prolong(const std::string& address, std::int64_t now, int atLeast = 0);
    // True while the host is remembered (with provenOnly, only when proven); until: the end
    // of its spell.
    bool IsRemembered(const std::string& address, std::int64_t now, std::int64_t* until = nullptr,
                      bool provenOnly = false);
    // Takes over the spells of from (the hosts of an agent that a reload replaces).
    void TakeSpells(CUnreachableHosts& from);

private:
    struct Spell {
        std::int64_t until;
        bool proven;
    };
    // Under m_mutex: makes the spell of address last at least until now plus the longer of
    // the period and atLeast; true when the host was not in a spell at now.
    bool Extend(const std::string& address, std::int64_t now, int atLeast, bool proven, std::int64_t& until);

    std::mutex m_mutex;
    std::unordered_map<std::string, Spell> m_mapSpells;  // address -> its spell
    int m_nSeconds;
};
