// CAgentClock: the agent's real clock mark on disk.
#include "AgentClock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

namespace {

// The first line of the file; empty when there is none (or no regular file: a FIFO at the
// name must not hold the start up).
KVL::CString ReadMark(const char* path) {
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, path, stamp)) return KVL::CString();
    std::string line;
    bool cut = false;
    if (!file.ReadBoundedLine(line, 160, 0, cut) || cut) line.clear();
    try {
        file.Close();
    } catch (const KVL::CFileException&) {
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return KVL::CString(line.c_str());
}

bool WriteMark(const char* path, const KVL::CString& mark) {
    KVL::CString text = mark + "\n";
    return KVL::CStorableFile::ReplaceWith(path, text.GetBuffer(), text.GetLength(), "CAgentClock");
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
