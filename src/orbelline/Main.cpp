// Orbelline, the spam learner: learns (or forgets) collected spam and ham mails in the
// word database, dumps it, and rebuilds it into the current layout while dropping words
// that were not touched for a number of days. Runs are serialised by a named lock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/FileList.h"
#include "common/CommonConsoleApp.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/CMutex.h"
#include "spam/LearnedMails.h"
#include "spam/SpamLearner.h"
#include "spam/SpamScore.h"
#include "spam/WordDB.h"

namespace {

const char* const kUsage =
    "Usage: ORBELLINE [-dump] [-l] [-spam <files>] [-ham <files>] [-rebuild [-expire <n>]] [-forget]\n\n"
    "  -dump:\n      dump current contents of bayes word database\n"
    "  -l:\n      use local instead of global bayes word database\n"
    "  -spam <files>:\n      train bayes word database with specified spam-mail-files\n"
    "  -ham <files>:\n      train bayes word database with specified non-spam-mail-files\n"
    "  -rebuild:\n      rebuild the bayes word database (update version, expire entries, ...)\n"
    "  -expire [<n>]:\n      remove entries from bayes word database older than n days\n"
    "      default value for n is 360 for 360 days\n"
    "  -forget:\n      untrain bayes word database with specified spam or ham\n";

using KVL::COptionRule;
using KVL::EOptionValue;

// "-expire" takes its number unless an option follows; a dump changes nothing, so what
// would change the database does not go with it.
const KVL::CCommandLineSpec kCommandLine{
    .program = "orbelline",
    .places = {},
    .options = {{"-s"},
                {"-dump"},
                {"-l"},
                {"-spam", EOptionValue::required},
                {"-ham", EOptionValue::required},
                {"-forget"},
                {"-rebuild"},
                {"-expire", EOptionValue::optional}},
    .rules = {{COptionRule::onlyWith, "-expire", {"-rebuild"}},
              {COptionRule::onlyWith, "-forget", {"-spam", "-ham"}},
              {COptionRule::notWith, "-dump", {"-spam", "-ham", "-forget", "-rebuild"}}},
    .help = true,
};

const char* const kLockName = "Orbelline_BayesDb_Lock";
constexpr KVL::DWORD kLockWait = 5000;
constexpr int kDefaultExpireDays = 360;
constexpr int kMaxExpireDays = 65535;  // the day numbers of the database are 16 bits
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;

class COrbellineApp : public CCommonConsoleApp {
public:
    int Run() override;

private:
    int Learn(CWordDB& db, CLearnedMails& mails);
    void LearnFiles(const char* pattern, EMailKind kind, CSpamLearner& learner);
};

int COrbellineApp::Run() {
    KVL::CString banner;
    banner.Format("Tolvane Kelvoran Learner %s\n-----------------------------------\n\n", VersionText().GetBuffer());
    if (ShowBannerOrUsage(banner, kUsage)) return kExitDone;
    if (m_argc < 2) {
        std::fputs("error: not enough parameters, use -? for help\n", stdout);
        return kExitDone;
    }
    if (!ReadCommandLine(kCommandLine)) return kExitFailed;
    SetLogDestination("Orbelline", false);
    bool local = HasOption("-l");
    KVL::CString configFolder = KVL::CConfigFile::GetConfigFolder();
    if (!local && configFolder.IsEmpty()) {
        std::fputs("error: MAILCONFIGDIR is not set; use -l for the bayes db in the current folder\n", stderr);
        return kExitFailed;
    }

    CWordDB db;
    CLearnedMails mails;
    if (HasOption("-rebuild")) {
        // "-expire" without a number keeps the default; the age never reaches before 1970
        // (a 16-bit day number below zero would wrap and drop every word).
        int days = kDefaultExpireDays;
        if (GetOption("-expire") && !GetNumberOption("-expire", 0, kMaxExpireDays, kDefaultExpireDays, days))
            return kExitFailed;
        std::printf("Setting expire age to %d days...\n", days);
        int today = CWordDB::Today();
        db.m_wExpireDay = static_cast<std::uint16_t>(days >= today ? 0 : today - days);
    }

    std::fputs("Obtaining Lock on bayes db file, waiting up to 5 seconds...", stdout);
    std::fflush(stdout);
    KVL::CMutex lock(kLockName);
    if (!lock.Lock(kLockWait)) {
        std::fputs(" failed, maybe there is another instance running.\n", stdout);
        return kExitFailed;
    }
    std::fputs(" done.\n", stdout);
    int result;
    try {
        result = Learn(db, mails);
    } catch (const KVL::CFileException& e) {
        std::fprintf(stderr, "File Exception in %s line %d, liberror=%d, syserror=%s\n", e.GetFile(), e.GetLine(),
                     e.GetLibError(), e.DescribeError().c_str());
        result = kExitFailed;
    }
    lock.Unlock();
    return result;
}

int COrbellineApp::Learn(CWordDB& db, CLearnedMails& mails) {
    std::string mailsPath;
    bool opened;
    int loadError = 0;
    if (HasOption("-l")) {
        std::fputs("Using local bayes db...\n", stdout);
        opened = db.Load("kl_worddb");
        loadError = errno;
        mailsPath = "kl_maildb";
    } else {
        std::fputs("Using global bayes db...\n", stdout);
        opened = db.LoadGlobal();
        loadError = errno;
        KVL::CString folder = KVL::CConfigFile::GetConfigFolder();
        mailsPath = KVL::CFile::CombinePath("kl_maildb", folder).GetBuffer();
        if (!opened) db.m_strPath = KVL::CFile::CombinePath("kl_worddb", folder).GetBuffer();
    }
    // A database that is there but cannot be read, or is refused, is never replaced:
    // saving would put an almost empty database in its place.
    if (!opened && loadError != ENOENT) {
        std::fprintf(stderr, "error: could not read \"%s\": %s\n", db.m_strPath.c_str(), std::strerror(loadError));
        return kExitFailed;
    }
    if (db.IsRefused()) {
        std::fprintf(stderr, "error: \"%s\" is refused (%s); it is left as it is\n", db.m_strPath.c_str(),
                     db.GetRefusal().c_str());
        return kExitFailed;
    }
    if (!mails.Load(mailsPath)) {
        std::fprintf(stderr, "error: could not read \"%s\": %s\n", mailsPath.c_str(),
                     KVL::CFile::RefusalReason(errno));
        return kExitFailed;
    }
    const char* spamPattern = GetOption("-spam");
    const char* hamPattern = GetOption("-ham");
    bool forget = HasOption("-forget");
    if (HasOption("-dump")) {
        db.Dump(stdout);
        return kExitDone;
    }

    CSpamLearner learner(db, mails, forget);
    if (spamPattern) LearnFiles(spamPattern, EMailKind::spam, learner);
    if (hamPattern) LearnFiles(hamPattern, EMailKind::ham, learner);
    if (!spamPattern && !hamPattern && !HasOption("-rebuild")) return kExitDone;

    std::printf("Saving Word-Database with %d Spams and %d Hams, please be patient...", db.m_nSpams, db.m_nHams);
    std::fflush(stdout);
    // The word database first: a mail listed as learned whose words are missing would
    // never be learned again, while words without their list entry only count once more
    // should the same mail come again.
    if (!db.Save()) {
        std::printf(" failed!\n");
        std::fprintf(stderr, "error: could not save \"%s\": %s\n", db.m_strPath.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    if (!mails.Save()) {
        std::printf(" failed!\n");
        std::fprintf(stderr, "error: could not save \"%s\": %s\n", mailsPath.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    std::fputs(" done!\n", stdout);
    return kExitDone;
}

void COrbellineApp::LearnFiles(const char* pattern, EMailKind kind, CSpamLearner& learner) {
    std::fputs(kind == EMailKind::spam ? "Spam:\n" : "Ham:\n", stdout);
    KVL::CStringList files;
    if (GetFileList(pattern, files)) {
        std::fputs("\tScanning files ", stdout);
        for (KVL::CStringList::CIterator it(files); it.HasNext();) {
            KVL::CString path = it.Next();
            std::fputc('.', stdout);
            CMail mail;
            if (!mail.Load(path, false)) continue;
            if (GetTagHeader(mail) == "failed") {
                // A spam report of the filter: the mail it carries is what is learned, also
                // when a wrongly tagged mail is filed as ham.
                CMail original;
                if (ExtractReportedMail(mail, original)) learner.LearnMail(original, kind);
                continue;
            }
            learner.LearnMail(mail, kind);
        }
        std::fflush(stdout);
    }
    std::fputs("\n\tLearning words, please be patient...", stdout);
    std::fflush(stdout);
    learner.ApplyWords();
    std::fputs(" done\n", stdout);
}

COrbellineApp g_app;

}  // namespace
