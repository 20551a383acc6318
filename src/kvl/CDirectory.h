// Folder operations.
#pragma once
#include "kvl/CSimpleString.h"

namespace KVL {

class CDirectory {
public:
    // True for an existing folder; false when nothing is there; an existing path that is
    // not a folder raises (system error 80).
    static bool Exists(const char* path);
    // Creates one folder level (no missing parents); false on failure with errno set.
    static bool Create(const char* path, int mode = 0700);
    // Removes a folder with everything below it; false as soon as something cannot be
    // removed (the tree may then be partly gone). Symbolic links are removed, not followed.
    static bool Delete(const char* path);
    // Forces the folder's entries (files created, renamed or removed in it) to the disk.
    static bool Sync(const char* path);
    // Whether path (a link at it not followed) names the folder open at fd.
    static bool IsOpenAt(int fd, const char* path);
};

}  // namespace KVL
