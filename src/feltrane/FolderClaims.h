// The delivery agent's hold on the folders it empties (the queue, and the outgoing folder
// while it sends mail on itself): an exclusive lock on each folder itself, held while its
// agents serve it. A second agent on one of those folders does not start, whatever
// MAILCONFIGDIR or configuration file it runs with, so no mail is delivered twice. The lock
// leaves no file behind and none can be planted or deleted in its place; the kernel drops
// it when the process ends.
#pragma once
#include <map>
#include <set>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kvl/CSimpleString.h"

class CFolderClaims {
public:
    struct SFolder {
        const char* pszRole;  // "queue", "outgoing": for the log line
        KVL::CString strPath;
    };

    CFolderClaims() = default;
    ~CFolderClaims() { Release(); }
    CFolderClaims(const CFolderClaims&) = delete;
    CFolderClaims& operator=(const CFolderClaims&) = delete;

    // Claims every folder (one reached by two names once), keeping the claims held already.
    // False (logged) when a folder cannot be claimed, another agent holding it; the claims
    // held are then as before.
    bool Prepare(const std::vector<SFolder>& folders);
    // Lets go of the folders the last Prepare did not name, once their agents have stopped.
    void Commit();
    // Lets go of every folder (the agents have stopped).
    void Release();

private:
    using CKey = std::pair<dev_t, ino_t>;

    std::map<CKey, int> m_held;  // the folders' descriptors that hold the locks
    std::set<CKey> m_wanted;
};
