// Reading and saving the store's state files.
#include "corvelle/IMAP4MailboxState.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "corvelle/IMAP4Failure.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableUINTHash.h"

namespace {

// The reason of a failed step; a step that failed without a system error is a damaged file.
int ReasonOf(int err) { return err != 0 ? err : EIO; }

}  // namespace

template <class Storable>
bool LoadStateFile(Storable& file, const char* path) {
    struct stat st {};
    bool present = ::stat(path, &st) == 0;
    int err = present ? 0 : errno;
    try {
        errno = 0;
        if (file.Load(path)) return true;
        if (present || err != ENOENT) err = ReasonOf(errno);
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("reading \"%s\" failed, system error %s", path,
                               e.DescribeError().c_str());
        errno = SystemErrorOf(e);
        return false;
    }
    if (!present && err == ENOENT) {
        file.RemoveAll();
        return true;
    }
    KVL::GetLogger().Error("\"%s\" cannot be read", path);
    errno = err;
    return false;
}

template <class Storable>
bool SaveStateFile(Storable& file, const char* path) {
    try {
        errno = 0;
        if (file.Save(path)) return true;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("saving \"%s\" failed, system error %s", path,
                               e.DescribeError().c_str());
        errno = SystemErrorOf(e);
        return false;
    }
    KVL::GetLogger().Error("saving \"%s\" failed", path);
    errno = ReasonOf(errno);
    return false;
}

template bool LoadStateFile<KVL::CConfigFile>(KVL::CConfigFile&, const char*);
template bool SaveStateFile<KVL::CConfigFile>(KVL::CConfigFile&, const char*);
template bool LoadStateFile<KVL::CStorableUINTHash>(KVL::CStorableUINTHash&, const char*);
template bool SaveStateFile<KVL::CStorableUINTHash>(KVL::CStorableUINTHash&, const char*);
