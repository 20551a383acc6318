// CKnownDestinationsFile: the known destinations on disk.
#include "KnownDestinationsFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

namespace {
constexpr std::size_t kMostDestination = 255;
constexpr const char kClockLine[] = "# clock ";

// "<digits> <destination>" with no more in the line; false for anything else.
bool ParseLine(const char* line, std::size_t length, std::int64_t& time, std::string& destination) {
    std::size_t i = 0;
    time = 0;
    for (; i < length && line[i] >= '0' && line[i] <= '9'; ++i) {
        if (i >= 18) return false;  // no time is that long
        time = time * 10 + (line[i] - '0');
    }
    if (i == 0 || i >= length || line[i] != ' ') return false;
    destination.assign(line + i + 1, length - i - 1);
    return CKnownDestinationsFile::IsWritable(destination);
}
}  // namespace

bool CKnownDestinationsFile::IsWritable(const std::string& destination) {
    if (destination.empty() || destination.size() > kMostDestination || destination.front() == '.') return false;
    for (char c : destination) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
                    c == ':' || c == '[' || c == ']';
        if (!fits) return false;
    }
    return true;
}

std::size_t CKnownDestinationsFile::Load(CKnownDestinations& known, std::int64_t steadyNow,
                                         const KVL::CClockReading& clocks) const {
    if (m_strPath.empty()) return 0;
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, m_strPath.c_str(), stamp)) {
        if (errno != ENOENT)
            KVL::GetLogger().Warning("could not read '%s' (%s): no destination counts as known", m_strPath.c_str(),
                                     std::strerror(errno));
        return 0;
    }
    // Now on the file's clock: by the boot clock since the save when it was made in this
    // boot, so that a system clock stepped meanwhile neither forgets nor keeps any longer.
    KVL::CRealClock clock(clocks);
    std::int64_t now = clocks.nWall;
    std::size_t taken = 0, lines = 0, damaged = 0;
    bool entries = false;
    std::string destination;
    std::string line;
    // A line longer than any written is passed over without being held, but no further
    // than all the lines taken at most would reach.
    bool cut = false;
    for (; lines < kMostLines && file.ReadBoundedLine(line, kMostLine + 1, kMostLines * kMostLine, cut); ++lines) {
        std::size_t size = line.size();
        if (cut) {
            ++damaged;
            continue;
        }
        if (size > 0 && line[size - 1] == '\r') --size;
        if (size == 0) continue;
        if (line[0] == '#') {
            line.resize(size);
            if (!entries && line.compare(0, sizeof kClockLine - 1, kClockLine) == 0 &&
                clock.Parse(line.c_str() + sizeof kClockLine - 1))
                now = clock.Advance(clocks);
            continue;
        }
        entries = true;
        std::int64_t time = 0;
        if (size > kMostLine || !ParseLine(line.data(), size, time, destination)) {
            ++damaged;
            continue;
        }
        std::int64_t age = now - time;
        // A time ahead of now (the clock was set back since): as if it took its mail now,
        // but no time far ahead, which no save of this agent wrote.
        if (age < -CKnownDestinations::kKnownSeconds) {
            ++damaged;
            continue;
        }
        if (age < 0) age = 0;
        if (age >= CKnownDestinations::kKnownSeconds) continue;
        known.Restore(destination, steadyNow - age, steadyNow);
        ++taken;
    }
    if (cut && lines < kMostLines) ++damaged;  // the reading stopped in it
    bool failed = std::ferror(file.GetStream()) != 0;
    try {
        file.Close();
    } catch (const KVL::CFileException&) {
        failed = true;
    }
    if (failed) KVL::GetLogger().Warning("could not read all of '%s': the rest counts as not known", m_strPath.c_str());
    if (damaged != 0)
        KVL::GetLogger().Warning("'%s': %zu damaged lines passed over", m_strPath.c_str(), damaged);
    return taken;
}

bool CKnownDestinationsFile::SaveIfDue(CKnownDestinations& known, KVL::ISyncObject* lock, std::int64_t steadyNow,
                                       const KVL::CClockReading& clocks, bool force) const {
    if (m_strPath.empty()) return true;
    CKnownDestinations::Entries entries;
    {
        KVL::CAutoLock locked(lock);
        if (force ? !known.HasUnsaved() : !known.IsSaveDue(steadyNow)) return true;
        entries = known.TakeForSave(steadyNow);
    }
    // Written outside the lock: the delivery threads go on meanwhile.
    if (Write(entries, steadyNow, clocks)) return true;
    KVL::CAutoLock locked(lock);
    known.SaveFailed();
    return false;
}

bool CKnownDestinationsFile::Write(const CKnownDestinations::Entries& entries, std::int64_t steadyNow,
                                   const KVL::CClockReading& clocks) const {
    std::string text = "# destinations that took mail lately: <time> <domain>\n";
    text += kClockLine;
    text += KVL::CRealClock(clocks).Format().GetBuffer();
    text += '\n';
    for (const auto& [destination, took] : entries) {
        if (!IsWritable(destination)) continue;
        text += std::to_string(clocks.nWall - (steadyNow - took));
        text += ' ';
        text += destination;
        text += '\n';
    }
    // On disk before the rename puts it in place: a crash leaves the old file or the new.
    if (KVL::CStorableFile::ReplaceWith(m_strPath.c_str(), text.data(), text.size(), "CKnownDestinationsFile"))
        return true;
    KVL::GetLogger().Warning("could not write '%s' (%s): the known destinations are not saved", m_strPath.c_str(),
                             std::strerror(errno));
    return false;
}
