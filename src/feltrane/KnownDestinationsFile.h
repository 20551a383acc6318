// The remote agent's file of the destinations that took mail lately, so that a stop and
// start keeps their mail ahead of first tries as a reload does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "RemoteAgentLines.h"
#include "kvl/CRealClock.h"
#include "kvl/ISyncObject.h"

// One line a destination: "<time> <destination>", the time (seconds since the epoch) when it
// last took a mail. Only destinations the agent delivered to are written; a line that is not
// of that form is passed over, and a missing or unreadable file means none known. A line
// "# clock <mark>" ahead of them holds the clocks at the save (KVL::CRealClock), so that a
// start in the same boot counts their ages by real time, whatever the system clock did.
class CKnownDestinationsFile {
public:
    // The name of the file in the configuration folder.
    static constexpr const char* kFileName = "knowndestinations";
    // Lines read at most: a file grown past the bound by hand costs no more than that.
    static constexpr std::size_t kMostLines = 4 * CKnownDestinations::kMostKept;
    // The longest line taken; a longer one is passed over as damaged, without being held.
    static constexpr std::size_t kMostLine = 255 + 32;

    explicit CKnownDestinationsFile(std::string path = std::string()) : m_strPath(std::move(path)) {}
    void SetPath(std::string path) { m_strPath = std::move(path); }
    const std::string& GetPath() const { return m_strPath; }

    // Adds the destinations of the file to known (steadyNow: the clock known runs on,
    // clocks: the machine's clocks now); the number taken in.
    std::size_t Load(CKnownDestinations& known, std::int64_t steadyNow, const KVL::CClockReading& clocks) const;
    // Writes what known holds when a save is due (with force, when anything changed since
    // the last one), safely through "<path>.tmp"; lock (may be null) guards known. False
    // when a due save failed.
    bool SaveIfDue(CKnownDestinations& known, KVL::ISyncObject* lock, std::int64_t steadyNow,
                   const KVL::CClockReading& clocks, bool force = false) const;

    // Whether text can stand as a destination in the file: what a domain or an address
    // literal holds, in lower case.
    static bool IsWritable(const std::string& destination);

private:
    bool Write(const CKnownDestinations::Entries& entries, std::int64_t steadyNow,
               const KVL::CClockReading& clocks) const;

    std::string m_strPath;  // empty: no file
};
