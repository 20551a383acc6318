// The delivery agent's hold on the folders it empties: a lock file in each (the queue, and
// the outgoing folder while it sends mail on itself), held while its agents serve it. A
// second agent on one of those folders does not start, whatever MAILCONFIGDIR or
// configuration file it runs with, so no mail is delivered twice.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/LockFile.h"
#include "kvl/CSimpleString.h"

class CFolderClaims {
public:
    // The lock file's name in each claimed folder; it holds the agent's process id.
    static constexpr const char* kFileName = "feltrane.lock";

    struct SFolder {
        const char* pszRole;  // "queue", "outgoing": for the log line
        KVL::CString strPath;
    };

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

    std::map<CKey, std::unique_ptr<CLockFile>> m_held;
    std::set<CKey> m_wanted;
};
