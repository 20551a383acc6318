// The temporary spool file: made without a name, or created exclusively and its name
// removed at once, so only the open descriptor keeps it alive.
#include "common/TempFile.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "kvl/CTime.h"

namespace {
std::atomic<unsigned> g_tempFileCounter{0};
}

CTempFile::~CTempFile() = default;

bool CTempFile::Create() {
    const char* folder = std::getenv("MAILCONFIGDIR");
    if (folder == nullptr || *folder == 0) return false;
    // A file without a name costs no entry in the folder, so sessions do not queue on
    // the folder's lock; file systems that cannot make one get the named file.
    try {
        Open(folder, KVL::CFile::typeBinary | KVL::CFile::modeUnnamed | KVL::CFile::modeReadWrite);
        return true;
    } catch (const KVL::CFileException&) {
    }
    KVL::CTime now;
    struct tm tm {};
    now.GetLocalTm(tm);
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d%04d%04u.tmp", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(getpid()), g_tempFileCounter.fetch_add(1));
    try {
        Open(KVL::CFile::CombinePath(name, folder),
             KVL::CFile::typeBinary | KVL::CFile::modeCreate | KVL::CFile::modeExclusive | KVL::CFile::modeReadWrite |
                 KVL::CFile::shareExclusive | KVL::CFile::modeDeleteOnClose,
             0600);
    } catch (const KVL::CFileException&) {
        return false;
    }
    return true;
}
