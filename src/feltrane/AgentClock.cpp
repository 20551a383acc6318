// CAgentClock: the agent's real clock mark on disk.
#include "AgentClock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

namespace {

// The first line of the file; empty when there is none.
KVL::CString ReadMark(const char* path) {
    char line[160] = {};
    if (std::FILE* f = std::fopen(path, "re")) {
        if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
        std::fclose(f);
    }
    line[std::strcspn(line, "\r\n")] = 0;
    return KVL::CString(line);
}

bool WriteMark(const char* path, const KVL::CString& mark) {
    KVL::CTextFile file;
    if (!KVL::CStorableFile::OpenTemp(file, path)) return false;
    KVL::CString text = mark + "\n";
    try {
        file.Write(text.GetBuffer(), static_cast<int>(text.GetLength()));
        file.Sync();
        file.Close();
    } catch (const KVL::CFileException&) {
        return false;
    }
    return KVL::CStorableFile::Replace(path, false, "CAgentClock");
}

}  // namespace

std::int64_t CAgentClock::Start(const char* path, const KVL::CClockReading& reading) {
    KVL::CRealClock clock(reading);
    bool carried = clock.Parse(ReadMark(path)) && clock.IsOfBoot(reading);
    std::int64_t now = clock.Advance(reading);
    if (carried && now >= reading.nWall - kMostBehind) return now;
    if (now < reading.nWall - kMostBehind) {
        KVL::GetLogger().Warning("'%s' is far behind the system clock: taken as damaged, marked anew", path);
        clock = KVL::CRealClock(reading);
        now = clock.Advance(reading);
    }
    if (!WriteMark(path, clock.Format()))
        KVL::GetLogger().Warning("could not write '%s' (%s): a clock step made before the next start ages mail",
                                 path, std::strerror(errno));
    return now;
}
