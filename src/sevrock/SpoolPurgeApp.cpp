// sevrock: deletes the mails older than a number of days from the accounts of the spool.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/CommonConsoleApp.h"
#include "common/Users.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"
#include "kvl/CSocket.h"

namespace {

const char kBanner[] = "Tolvane Spool-Account Pruge 5.00.6003.1\n-------------------------------------\n\n";
const char kUsage[] =
    "Usage: SEVROCK -d <days> [-a <pattern>]\n"
    "  -a <pattern>:\n      check only mailboxes that match the given pattern, default is all\n"
    "  -d <days>:\n      remove mails older than given days, default is 360\n";

const KVL::CCommandLineSpec kCommandLine{
    .program = "sevrock",
    .places = {},
    .options = {{"-d", KVL::EOptionValue::required}, {"-a", KVL::EOptionValue::required}, {"-s"}},
    .rules = {},
    .help = true,
};

// Longest age accepted: a day count beyond it is surely a typo.
constexpr long long kMaxDays = 36500;

// A mail's age counts from its creation: the birth time where the file system keeps one,
// else the last change of its content. name is in the folder open at folder.
bool GetCreationTime(int folder, const char* name, std::time_t& created, int& error) {
    struct statx st {};
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
        error = errno;
        return false;
    }
    created = (st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0 ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
    return true;
}

class CSpoolPurgeApp : public CCommonConsoleApp {
public:
    int Run() override;
};

int CSpoolPurgeApp::Run() {
    if (ShowBannerOrUsage(kBanner, kUsage)) return 0;
    if (!ReadCommandLine(kCommandLine)) return 1;
    const char* pattern = GetOption("-a");
    if (pattern == nullptr) pattern = "*";
    if (!HasOption("-d")) {
        std::fprintf(stderr, "error: please specify the number of days to keep, use -? for help\n");
        return 1;
    }
    long long days = 0;
    if (!GetNumberOption("-d", 1LL, kMaxDays, 0LL, days)) return 1;
    bool missingFolder = false;
    if (!LoadProgramConfig("feltrane.cfg", &missingFolder)) {
        std::fprintf(stderr, missingFolder ? "error: could not find MAILCONFIGDIR in environment\n"
                                           : "error: could not load 'feltrane.cfg'\n");
        return 1;
    }
    CUsers& users = GetUsers();
    if (!users.Create()) {
        std::fprintf(stderr, "error: could not initialize spool manager\n");
        return 1;
    }
    if (!KVL::CSocket::Startup()) {
        std::fprintf(stderr, "\afatal error: could not initialize sockets\n");
        return 1;
    }
    SetLogDestination("Sevrock", false);

    std::time_t now = std::time(nullptr);
    long long limit = static_cast<long long>(days) * 86400;
    int accounts = 0, deleted = 0, untouched = 0;
    std::vector<KVL::CString> names;
    for (auto it = users.GetIterator(); it.HasNext(); it.Advance()) names.push_back(it.GetKey());
    for (const KVL::CString& name : names) {
        if (!KVL::MatchWildcard(name, pattern)) continue;
        std::printf("Checking %s...\n", name.GetBuffer());
        ++accounts;
        // Every mail is judged and removed in the folder opened here (a link at the account's
        // name is no account): an account removed and made again under the name meanwhile
        // loses none of its new mails of the same names.
        KVL::CString folder = users.GetAccountFolder(name);
        int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "could not open %s: %s\n", folder.GetBuffer(), std::strerror(errno));
            continue;
        }
        std::vector<KVL::CString> files;
        try {
            KVL::CFileFind find(fd, "*.eml");
            while (find.FindNext()) files.push_back(find.GetFileName());
        } catch (const KVL::CFileException&) {
            std::fprintf(stderr, "could not search %s: %s\n", folder.GetBuffer(), std::strerror(errno));
        }
        for (const KVL::CString& file : files) {
            KVL::CString path = KVL::CFile::CombinePath(file, folder);
            std::time_t created = 0;
            int error = 0;
            if (!GetCreationTime(fd, file, created, error)) {
                std::fprintf(stderr, "could not read state of %s: liberror=%d, syserror=%s\n", path.GetBuffer(), error,
                             KVL::DescribeErrno(error).c_str());
                ++untouched;
                continue;
            }
            if (static_cast<long long>(now) - static_cast<long long>(created) > limit) {
                if (::unlinkat(fd, file, 0) == 0) {
                    std::printf("\t%s deleted\n", path.GetBuffer());
                    ++deleted;
                    continue;
                }
                // A refused deletion is no deletion: the mail is still there.
                std::fprintf(stderr, "could not delete %s: %s\n", path.GetBuffer(), std::strerror(errno));
                KVL::GetLogger().Error("could not delete %s: %s", path.GetBuffer(), std::strerror(errno));
            }
            std::printf("\t%s untouched\n", path.GetBuffer());
            ++untouched;
        }
        ::close(fd);
        std::printf("\n");
    }
    std::printf("Results...\n\tChecked accounts: %d\n\tChecked mails: %d\n\tDeleted mails: %d\n\tUntouched mails: %d\n",
                accounts, deleted + untouched, deleted, untouched);
    KVL::GetLogger().Notice("purged %d mails older than %lld days, %d kept", deleted, days, untouched);
    return 0;
}

CSpoolPurgeApp g_app;

}  // namespace
