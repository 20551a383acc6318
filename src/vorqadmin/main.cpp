// vorqadmin: creates, changes and removes web users and their domain rights in vorq_access.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "kvl/CConsoleLog.h"
#include "kvl/CLogger.h"
#include "kvl/CProcess.h"
#include "webadmin/WebAccess.h"
#include "webadmin/WebUserTable.h"

namespace {

const char* const kUsage =
    "Usage: VORQADMIN <-c|-m|-r> <username> [-p <password>] [<-d|-da|-dr> <domain>,<domain>,...]\n\n"
    "  -c <username>:\n      create or modify rights for specified username\n"
    "  -r <username>:\n      delete rights for specified username\n"
    "  -p <password>:\n      password for the given username (only with -c and -m)\n"
    "  -d <domain>,<domain>,...:\n      accessible domains (only with -c) for the username\n"
    "  -da <domain>,<domain>,...:\n      add to accessible domains (only with -m) for the username\n"
    "  -dr <domain>,<domain>,...:\n      remove from accessible domains (only with -m) for the username\n"
    "  -s:\n      run silent, don't show product and version information\n";

class CCommandLine {
public:
    CCommandLine(int argc, char** argv) : m_args(argv + 1, argv + argc) {}
    bool Has(const char* option) const { return Find(option) >= 0; }
    // The argument after the option's first occurrence; empty when there is none.
    std::string Value(const char* option) const {
        int i = Find(option);
        return i >= 0 && i + 1 < static_cast<int>(m_args.size()) ? m_args[static_cast<std::size_t>(i) + 1] : "";
    }
    int Count() const { return static_cast<int>(m_args.size()) + 1; }

private:
    int Find(const char* option) const {
        for (std::size_t i = 0; i < m_args.size(); ++i)
            if (strcasecmp(m_args[i].c_str(), option) == 0) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> m_args;
};

int Fail(const char* message) {
    std::fputs(message, stderr);
    return 1;
}

// The pieces of a domain list, each a valid right; false (with a message) for one that is not.
bool SplitRights(const std::string& text, CStringListEx& rights) {
    rights.AddTokens(text.c_str(), ",; \t");
    for (const std::string& right : rights) {
        if (!IsValidRight(right)) {
            std::fprintf(stderr, "No valid domain(s) specified: \"%s\".\n", right.c_str());
            return false;
        }
    }
    return true;
}

// Runs one change of the file as it is now, under its lock, so a page or another run that
// saves meanwhile keeps its change; only creating a user may start a missing file. edit
// writes its own message when it refuses.
int Change(bool mayCreate, const std::function<bool(CWebUserTable&)>& edit) {
    CWebUserTable users;
    switch (users.Change(mayCreate, [&] { return edit(users); })) {
    case CStorableMap::EUpdate::kDone: std::fputs("Rights successfully changed.\n", stdout); return 0;
    case CStorableMap::EUpdate::kNotLoaded: return Fail("Failed to load vorq_access.\n");
    case CStorableMap::EUpdate::kNotSaved: return Fail("Failed to save vorq_access.\n");
    case CStorableMap::EUpdate::kRefused: break;
    }
    return 1;
}

bool Refuse(const char* message) {
    std::fputs(message, stderr);
    return false;
}

int Create(const CCommandLine& args) {
    std::string user = args.Value("-c"), password = args.Value("-p");
    if (user.empty() || password.empty()) return Fail("No username or password specified.\n");
    if (!IsValidWebUserName(user)) return Fail("Invalid username specified.\n");
    CStringListEx rights;
    if (!SplitRights(args.Value("-d"), rights)) return 1;
    // The key derivation runs before the lock: it is the slow part.
    std::string hash = HashWebPassword(password);
    if (hash.empty()) return Fail("Failed to add user to vorq_access.\n");
    return Change(true, [&](CWebUserTable& users) {
        if (!users.AddStoredUser(user, hash)) return Refuse("Failed to add user to vorq_access.\n");
        return users.SetRights(user, rights) || Refuse("Failed to add domain-rights to vorq_access.\n");
    });
}

int Modify(const CCommandLine& args) {
    std::string user = args.Value("-m"), password = args.Value("-p");
    if (user.empty()) return Fail("No username specified.\n");
    CStringListEx removed, added;
    if (!SplitRights(args.Value("-dr"), removed) || !SplitRights(args.Value("-da"), added)) return 1;
    std::string hash = password.empty() ? std::string() : HashWebPassword(password);
    if (!password.empty() && hash.empty()) return Fail("Failed to change users password.\n");
    return Change(false, [&](CWebUserTable& users) {
        CStringListEx rights;
        if (!users.GetRights(user, rights)) return Refuse("Failed to get users rights.\n");
        for (const std::string& right : removed) {
            auto it = std::find(rights.begin(), rights.end(), right);
            if (it != rights.end()) rights.erase(it);
        }
        for (const std::string& right : added)
            if (std::find(rights.begin(), rights.end(), right) == rights.end()) rights.push_back(right);
        if (!users.SetRights(user, rights)) return Refuse("Failed to set users rights.\n");
        return hash.empty() || users.SetStoredPassword(user, hash) || Refuse("Failed to change users password.\n");
    });
}

int Remove(const CCommandLine& args) {
    std::string user = args.Value("-r");
    if (user.empty()) return Fail("No username or password specified.\n");
    return Change(false, [&](CWebUserTable& users) {
        return users.RemoveUser(user) || Refuse("Failed to remove user from vorq_access.\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    KVL::GetLogger().SetDestination(std::make_shared<KVL::CConsoleLog>(stderr, stderr));
    CCommandLine args(argc, argv);
    // The password is copied above: the process list shows it no longer.
    int password = KVL::FindArgument(argc, argv, "-p");
    if (password > 0 && password + 1 < argc) KVL::HideArgument(argc, argv, password + 1);
    if (!args.Has("-s"))
        std::printf("Kestrom VORQ-Administrator %d.%02d.%04d.%d\n------------------------------------\n\n", 5, 0, 4800,
                    2);
    if (args.Has("-?") || args.Has("/?")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Has("-c") && args.Count() > 6) return Create(args);
    if (args.Has("-m") && args.Count() > 4) return Modify(args);
    if (args.Has("-r") && args.Count() > 2) return Remove(args);
    return Fail("error: not enough parameters, use -? for help\n");
}
