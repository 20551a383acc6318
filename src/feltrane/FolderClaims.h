// The delivery agent's hold on the folders it empties (the queue, and the outgoing folder
// while it sends mail on itself): an exclusive lock on each folder itself, held while its
// agents serve it. A second agent on one of those folders does not start, whatever
// MAILCONFIGDIR or configuration file it runs with, so no mail is delivered twice. The lock
// leaves no file behind and none can be planted or deleted in its place; the kernel drops
// it when the process ends.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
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
    // Asked by an agent before it lists the folder at path: true when that folder is held.
    // Another folder put at the name meanwhile (renamed into place, a link turned) is
    // claimed first and the one it replaced let go; false, logged once, while another agent
    // holds it, and the folder must not be listed.
    bool Confirm(const char* role, const KVL::CString& path);

private:
    using CKey = std::pair<dev_t, ino_t>;

    // Lets go of key unless another claimed name leads to it. Under m_mx.
    void Drop(const CKey& key);

    std::mutex m_mx;  // the agents confirm while the service prepares and commits
    std::map<CKey, int> m_held;  // the folders' descriptors that hold the locks
    std::set<CKey> m_wanted;
    std::map<std::string, CKey> m_names;  // the name each role's folder was claimed by
    std::set<CKey> m_refused;             // folders another agent holds, logged already
};
