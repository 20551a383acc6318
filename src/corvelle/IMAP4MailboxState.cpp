// Reading and saving the store's state files.
#include "corvelle/IMAP4MailboxState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "corvelle/IMAP4Failure.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFolderLock.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableUINTHash.h"

namespace {

// The reason of a failed step; a step that failed without a system error is a damaged file.
int ReasonOf(int err) { return err != 0 ? err : EIO; }

// The wait, in milliseconds, that TakeSpoolUIDValidity allows for the mark file's lock; when the
// lock is not held by then, the result is 0.
constexpr unsigned kSpoolMarkWaitMs = 30000;

}  // namespace

template <class Storable>
bool LoadStateFile(Storable& file, const char* path) {
    struct stat st {};
    // The stat comes before Load, and its errno is saved, because Load overwrites errno. Later,
    // this is how a missing file is told apart from one that is there but cannot be read.
    bool present = ::stat(path, &st) == 0;
    int err = present ? 0 : errno;
    try {
        // errno is cleared so that a Load failure that sets no errno ends up as EIO through
        // ReasonOf.
        errno = 0;
        if (file.Load(path)) return true;
        // A missing file keeps ENOENT and counts as an empty start. A file that is there, or a
        // stat that failed another way, takes Load's reason instead.
        if (present || err != ENOENT) err = ReasonOf(errno);
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("reading \"%s\" failed, system error %s", path,
                               e.DescribeError().c_str());
        errno = SystemErrorOf(e);
        return false;
    }
    if (!present && err == ENOENT) {
        // Anything Load left behind is cleared, so a missing file always starts empty.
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
        // errno is cleared so that a Save failure that sets no errno reports EIO.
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

// The template bodies live only in this file, so these two storable types are the only ones other
// files can use.
template bool LoadStateFile<KVL::CConfigFile>(KVL::CConfigFile&, const char*);
template bool SaveStateFile<KVL::CConfigFile>(KVL::CConfigFile&, const char*);
template bool LoadStateFile<KVL::CStorableUINTHash>(KVL::CStorableUINTHash&, const char*);
template bool SaveStateFile<KVL::CStorableUINTHash>(KVL::CStorableUINTHash&, const char*);

namespace {

// One change after another as one.
CFlagChanges::Change Combine(const CFlagChanges::Change& first, const CFlagChanges::Change& then) {
    CFlagChanges::Change both;
    // The later change wins bit by bit. For example, first sets 01 and clears 10, then sets 10 and
    // clears 01: the result sets 10 and clears 01.
    both.set = (first.set & ~then.clear) | then.set;
    both.clear = (first.clear & ~then.set) | then.clear;
    // Once any change in the chain asks for the entry to be made, the combined change keeps asking
    // for it.
    both.bCreate = first.bCreate || then.bCreate;
    return both;
}

}  // namespace

void CFlagChanges::Add(unsigned uid, const Change& change) {
    auto it = m_changes.find(uid);
    // A UID seen for the first time is stored as given; otherwise the new change goes after the
    // one already held.
    if (it == m_changes.end()) m_changes.emplace(uid, change);
    else it->second = Combine(it->second, change);
}

void CFlagChanges::ApplyTo(KVL::CStorableUINTHash& flags) const {
    for (const auto& [uid, change] : m_changes) {
        unsigned old = 0;
        bool present = flags.Lookup(uid, old);
        // The file has no entry and the change does not make one, so the mail is gone and is
        // skipped.
        if (!present && !change.bCreate) continue;
        unsigned now = (old & ~change.clear) | change.set;
        // The hash is written only for a new entry or a value that differs.
        if (!present || now != old) flags.SetAt(uid, now);
    }
}

std::map<unsigned, CFlagChanges::Change> CFlagChanges::Take() {
    std::map<unsigned, Change> taken;
    // The swap leaves m_changes empty, so changes made during the save collect apart from the
    // taken ones.
    taken.swap(m_changes);
    return taken;
}

void CFlagChanges::PutBack(std::map<unsigned, Change>& taken) {
    // The changes made since Take go after the taken ones. For example, taken "set \Seen" followed
    // by "clear \Seen" combines into "clear \Seen"; the merged map then becomes m_changes.
    for (auto& [uid, change] : m_changes) {
        auto it = taken.find(uid);
        if (it == taken.end()) taken.emplace(uid, change);
        else it->second = Combine(it->second, change);
    }
    m_changes.swap(taken);
}

void PinStateFile(int& fd, const char* path) {
    // The old descriptor is closed first; if open fails, fd is left at -1. O_NOFOLLOW refuses a
    // symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO.
    if (fd >= 0) ::close(fd);
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

unsigned ReadStateNumber(const KVL::CConfigFile& config, const char* key) {
    // The key's text is read as a decimal number; text that is not a number reads as 0.
    return static_cast<unsigned>(std::strtoul(config.GetString(key, "0"), nullptr, 10));
}

unsigned NextUIDValidity(unsigned last) {
    // The clock, unless it went back (or stands): then one above the last.
    unsigned now = static_cast<unsigned>(std::time(nullptr));
    // For example, with last 1701 and the clock at 1500, the result is 1702.
    unsigned value = now > last ? now : last + 1;
    // When last is the largest unsigned value, last + 1 wraps to 0, which becomes 1.
    return value == 0 ? 1 : value;
}

unsigned TakeSpoolUIDValidity(const char* spool, unsigned above) {
    KVL::CString path = KVL::CFile::CombinePath(kSpoolUIDValidityFile, spool);
    try {
        // Held for a read and a write of a few bytes; a wait this long is a fault.
        KVL::CFileLock lock(path);
        if (!lock.Lock(kSpoolMarkWaitMs)) {
            KVL::GetLogger().Error("\"%s\" cannot be locked: %s", path.GetBuffer(), KVL::DescribeErrno(errno).c_str());
            return 0;
        }
        // Unlocks on every return after a successful Lock, and on exceptions too.
        struct CUnlock {
            KVL::CFileLock& lock;
            ~CUnlock() { lock.Unlock(); }
        } unlock{lock};
        KVL::CConfigFile marks;
        // A mark file that is there but unreadable gives 0, so nothing is saved over it.
        if (!LoadStateFile(marks, path)) return 0;
        // For example, with above 100, a file holding 250 and the clock at 200, the new value is
        // 251; it is saved and returned.
        unsigned value = NextUIDValidity(std::max(above, ReadStateNumber(marks, kUIDValidityHighKey)));
        KVL::CString text;
        text.Format("%u", value);
        marks.SetString(kUIDValidityHighKey, text);
        return SaveStateFile(marks, path) ? value : 0;
    } catch (const KVL::CException& e) {
        KVL::GetLogger().Error("\"%s\" cannot be locked: %s at %s:%d", path.GetBuffer(), e.GetName(), e.GetFile(), e.GetLine());
        return 0;
    }
}
