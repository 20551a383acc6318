// Reading and saving the store's state files.
#include "corvelle/IMAP4MailboxState.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableUINTHash.h"

template <class Storable>
bool LoadStateFile(Storable& file, const char* path) {
    struct stat st {};
    bool present = ::stat(path, &st) == 0;
    int err = errno;
    try {
        if (file.Load(path)) return true;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("reading \"%s\" failed, system error %u", path, e.GetSysError());
        return false;
    }
    if (!present && err == ENOENT) {
        file.RemoveAll();
        return true;
    }
    KVL::GetLogger().Error("\"%s\" cannot be read", path);
    return false;
}

template <class Storable>
bool SaveStateFile(Storable& file, const char* path) {
    try {
        if (file.Save(path)) return true;
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("saving \"%s\" failed, system error %u", path, e.GetSysError());
        return false;
    }
    KVL::GetLogger().Error("saving \"%s\" failed", path);
    return false;
}

template bool LoadStateFile<KVL::CConfigFile>(KVL::CConfigFile&, const char*);
template bool SaveStateFile<KVL::CConfigFile>(KVL::CConfigFile&, const char*);
template bool LoadStateFile<KVL::CStorableUINTHash>(KVL::CStorableUINTHash&, const char*);
template bool SaveStateFile<KVL::CStorableUINTHash>(KVL::CStorableUINTHash&, const char*);
