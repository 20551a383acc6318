// Reading and saving the store's state files ("config", "flags") without ever writing a
// file over one that could not be read.
#pragma once
#include <map>

#include "kvl/CStorableContainer.h"
#include "kvl/CStorableUINTHash.h"

// The account config key that holds the highest UIDVALIDITY handed out.
inline constexpr const char* kUIDValidityHighKey = "UIDValidity.High";
// The spool's file of the highest UIDVALIDITY handed out by any account, under its key.
inline constexpr const char* kSpoolUIDValidityFile = ".uidvalidity";

namespace KVL {
class CConfigFile;
}

// A state file's unsigned number under key, 0 when there is none.
unsigned ReadStateNumber(const KVL::CConfigFile& config, const char* key);
// The clock's seconds, or last + 1 when the clock is not above last (never 0).
unsigned NextUIDValidity(unsigned last);
// A new UIDVALIDITY: the clock's seconds, but above above and above every value the spool's
// mark file (in spool, changed under a lock of the file) holds, which it then holds. 0
// (logged) when the file cannot be locked, read or written.
unsigned TakeSpoolUIDValidity(const char* spool, unsigned above);

// Loads path into file: true when it was read, or when there is no such file (file then
// starts empty with path as its own); false (logged) when a file is there but cannot be
// read, so that the caller never saves defaults over it; errno then holds the reason.
template <class Storable>
bool LoadStateFile(Storable& file, const char* path);
// Saves file to path; false (logged, the reason in errno) on failure.
template <class Storable>
bool SaveStateFile(Storable& file, const char* path);

// The flag changes a process made that its "flags" file may not hold yet. Another server
// on the same spool may have written the file meanwhile: the file is read again under the
// account lock and these are applied over it, so that each writer puts in only its own
// changes and none of another's is lost. Guarded by the lock of the flag map they belong to.
class CFlagChanges {
public:
    struct Change {
        unsigned set = 0;
        unsigned clear = 0;
        bool bCreate = false;  // the mail's entry is made when the file has none
    };
    // Adds a change of a mail's flags after those before it.
    void Add(unsigned uid, const Change& change);
    void Remove(unsigned uid) { m_changes.erase(uid); }
    bool IsEmpty() const { return m_changes.empty(); }
    // Applies them to flags as read from the file. A mail without an entry there is gone
    // (expunged by another) unless its change makes the entry.
    void ApplyTo(KVL::CStorableUINTHash& flags) const;
    // Taken for a save; a save that failed gives them back, before the changes made since.
    std::map<unsigned, Change> Take();
    void PutBack(std::map<unsigned, Change>& taken);

private:
    std::map<unsigned, Change> m_changes;
};

// Holds the file at path open, so that its inode number is not given to another file while
// its stamp is kept: a file written in its place always tells as changed. -1 when none is
// there; the descriptor held before is closed.
void PinStateFile(int& fd, const char* path);
