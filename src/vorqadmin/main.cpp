// vorqadmin: creates, changes and removes web users and their domain rights in vorq_access.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

using KVL::COptionRule;
using KVL::EOptionValue;

// One action (-c, -m or -r) on one user; each list of domains with the action it belongs to.
const KVL::CCommandLineSpec kCommandLine{
    .program = "vorqadmin",
    .places = {},
    .options = {{"-c", EOptionValue::required},
                {"-m", EOptionValue::required},
                {"-r", EOptionValue::required},
                {"-p", EOptionValue::required, true},
                {"-d", EOptionValue::required},
                {"-da", EOptionValue::required},
                {"-dr", EOptionValue::required},
                {"-s"}},
    .rules = {{COptionRule::notWith, "-c", {"-m", "-r"}, "one user at a time"},
              {COptionRule::notWith, "-m", {"-r"}, "one user at a time"},
              {COptionRule::onlyWith, "-p", {"-c", "-m"}},
              {COptionRule::onlyWith, "-d", {"-c"}},
              {COptionRule::onlyWith, "-da", {"-m"}},
              {COptionRule::onlyWith, "-dr", {"-m"}}},
    .help = true,
};

// What was read of the command line.
class CArguments {
public:
    explicit CArguments(const KVL::CCommandLine& read) : m_read(read) {}
    bool Has(const char* option) const { return m_read.Has(option); }
    // The option's value; empty when it is not given.
    std::string Value(const char* option) const {
        const char* value = m_read.Value(option);
        return value ? value : "";
    }

private:
    const KVL::CCommandLine& m_read;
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

int Create(const CArguments& args, const std::string& password) {
    std::string user = args.Value("-c");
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

int Modify(const CArguments& args, const std::string& password) {
    std::string user = args.Value("-m");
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

int Remove(const CArguments& args) {
    std::string user = args.Value("-r");
    if (user.empty()) return Fail("No username or password specified.\n");
    return Change(false, [&](CWebUserTable& users) {
        return users.RemoveUser(user) || Refuse("Failed to remove user from vorq_access.\n");
    });
}

}  // namespace

int main(int argc, char** argv) {
    KVL::GetLogger().SetDestination(std::make_shared<KVL::CConsoleLog>(stderr, stderr));
    if (KVL::FindArgument(argc, argv, "-s") < 0)
        std::printf("Kestrom VORQ-Administrator %d.%02d.%04d.%d\n------------------------------------\n\n", 5, 0, 4800,
                    2);
    if (KVL::FindArgument(argc, argv, "-?") > 0 || KVL::FindArgument(argc, argv, "/?") > 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    KVL::CCommandLine read;
    if (!read.Read(argc, argv, kCommandLine)) {
        std::fprintf(stderr, "error: %s, use -? for help\n", read.GetError().c_str());
        return 1;
    }
    CArguments args(read);
    std::string password = args.Value("-p");
    // The password is copied: the process list shows it no longer.
    for (int index : read.ValueIndices("-p")) KVL::HideArgument(argc, argv, index);
    // What each action needs is what was read, never how many words there are: "-s -s"
    // stands for no password, domain or change.
    if (args.Has("-c") && args.Has("-p") && args.Has("-d")) return Create(args, password);
    if (args.Has("-m") && (args.Has("-p") || args.Has("-da") || args.Has("-dr"))) return Modify(args, password);
    if (args.Has("-r")) return Remove(args);
    return Fail("error: not enough parameters, use -? for help\n");
}
