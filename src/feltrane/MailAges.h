// How long each outgoing mail has waited, in real time, for the give-up after
// AutoTransTime: a system clock set forward while mail waits (a host hours behind,
// corrected) ages no mail, and one set back keeps none longer.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kvl/CRealClock.h"
#include "kvl/CSimpleString.h"

class CMailAges {
public:
    // A mail not taken for so long (seconds) is forgotten when the list is pruned: one
    // still queued is then taken as first seen again.
    static constexpr std::int64_t kForgetAfter = 24 * 60 * 60;

    // When the mail name was born, on the boot clock (KVL::CClockReading::BootSeconds):
    // the first time the agent takes it, its file's age by the system clock (fileTime,
    // wall; never below 0) before boot; after that, what it said then. A file of another
    // time under the name is another mail. Its age at any later boot second is that second
    // less the value.
    std::int64_t BornAt(const KVL::CString& name, std::int64_t fileTime, std::int64_t wall, std::int64_t boot);
    // The mail left the queue (sent, given up, parked).
    void Forget(const KVL::CString& name);
    std::size_t GetCount() const;

    // Kept over a stop and start: Save writes each mail's age with the clocks of now (through
    // "<path>.tmp"; false when that failed), Load takes in what a save wrote, each age gone on
    // by the real time since (the boot clock in the same boot, after a reboot the system
    // clock, never back), so that a system clock stepped around a restart ages no mail. A
    // mail the list knows already, and a line of another form, are passed over; the number
    // taken in.
    bool Save(const std::string& path, const KVL::CClockReading& clocks) const;
    std::size_t Load(const std::string& path, const KVL::CClockReading& clocks);
    // Lines read at most, and the longest one.
    static constexpr std::size_t kMostLines = std::size_t{1} << 20;
    static constexpr std::size_t kMostLine = 512;

private:
    struct CSighting {
        std::int64_t fileTime;
        std::int64_t born;
        std::int64_t seen;  // the last boot second it was taken at
    };
    // Drops the mails not taken for kForgetAfter (files removed by hand, split), so that
    // the list stays as long as the queue; runs when it has doubled since the last time.
    void Prune(std::int64_t boot);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, CSighting> m_mails;
    std::size_t m_nPruneAt = 1024;
};
