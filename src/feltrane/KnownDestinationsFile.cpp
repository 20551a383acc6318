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
constexpr std::size_t kMostLine = kMostDestination + 32;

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
                                         std::int64_t wallNow) const {
    if (m_strPath.empty()) return 0;
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, m_strPath.c_str(), stamp)) {
        if (errno != ENOENT)
            KVL::GetLogger().Warning("could not read '%s' (%s): no destination counts as known", m_strPath.c_str(),
                                     std::strerror(errno));
        return 0;
    }
    FILE* stream = file.GetStream();
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t taken = 0, lines = 0, damaged = 0;
    std::string destination;
    for (ssize_t length; lines < kMostLines && (length = ::getline(&buffer, &capacity, stream)) >= 0; ++lines) {
        std::size_t size = static_cast<std::size_t>(length);
        if (size > 0 && buffer[size - 1] == '\n') --size;
        if (size > 0 && buffer[size - 1] == '\r') --size;
        if (size == 0 || buffer[0] == '#') continue;
        std::int64_t time = 0;
        if (size > kMostLine || !ParseLine(buffer, size, time, destination)) {
            ++damaged;
            continue;
        }
        std::int64_t age = wallNow - time;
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
    std::free(buffer);
    file.Close();
    if (damaged != 0)
        KVL::GetLogger().Warning("'%s': %zu damaged lines passed over", m_strPath.c_str(), damaged);
    return taken;
}

bool CKnownDestinationsFile::SaveIfDue(CKnownDestinations& known, KVL::ISyncObject* lock, std::int64_t steadyNow,
                                       std::int64_t wallNow, bool force) const {
    if (m_strPath.empty()) return true;
    CKnownDestinations::Entries entries;
    {
        KVL::CAutoLock locked(lock);
        if (force ? !known.HasUnsaved() : !known.IsSaveDue(steadyNow)) return true;
        entries = known.TakeForSave(steadyNow);
    }
    // Written outside the lock: the delivery threads go on meanwhile.
    if (Write(entries, steadyNow, wallNow)) return true;
    KVL::CAutoLock locked(lock);
    known.SaveFailed();
    return false;
}

bool CKnownDestinationsFile::Write(const CKnownDestinations::Entries& entries, std::int64_t steadyNow,
                                   std::int64_t wallNow) const {
    KVL::CTextFile file;
    if (!KVL::CStorableFile::OpenTemp(file, m_strPath.c_str())) {
        KVL::GetLogger().Warning("could not write '%s.tmp' (%s): the known destinations are not saved",
                                 m_strPath.c_str(), std::strerror(errno));
        return false;
    }
    std::string text = "# destinations that took mail lately: <time> <domain>\n";
    for (const auto& [destination, took] : entries) {
        if (!IsWritable(destination)) continue;
        text += std::to_string(wallNow - (steadyNow - took));
        text += ' ';
        text += destination;
        text += '\n';
    }
    try {
        file.Write(text.data(), static_cast<int>(text.size()));
        // On disk before the rename puts it in place: a crash leaves the old file or the new.
        file.Sync();
        file.Close();
    } catch (const KVL::CFileException&) {
        KVL::GetLogger().Warning("could not write '%s.tmp': the known destinations are not saved", m_strPath.c_str());
        return false;
    }
    return KVL::CStorableFile::Replace(m_strPath.c_str(), false, "CKnownDestinationsFile");
}
