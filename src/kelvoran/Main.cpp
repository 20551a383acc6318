// Kelvoran, the spam filter: judges one mail file by weighted rules, DNS block lists and
// the Bayesian word database; exit code 1 means spam. With "-tag" a spam mail is
// rewritten into a spam report. Every failure ends with 0, so a broken filter never
// marks a mail as spam.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <unordered_set>

#include "common/CommonConsoleApp.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "spam/SpamFilter.h"
#include "spam/SpamReport.h"
#include "spam/SpamRules.h"
#include "spam/SpamScore.h"
#include "spam/Tokenizer.h"
#include "spam/WordDB.h"

namespace {

const char* const kUsage =
    "Usage: KELVORAN <file> [-tag] [-s] [-v]\n\n"
    "  <file>:\n      mailfile that should be tested for spam\n"
    "  -tag:\n      tag mail subject with *****SPAM***** if mail is spam\n"
    "  -s:\n      run silent, don't show product and version information\n"
    "  -v:\n      run verbose, output details to console\n";

const KVL::CCommandLineSpec kCommandLine{
    .program = "kelvoran",
    .places = {{"<file>"}},
    .options = {{"-tag"}, {"-s"}, {"-v"}},
    .rules = {},
    .help = true,
};

constexpr int kExitNotSpam = 0;
constexpr int kExitSpam = 1;

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

class CKelvoranApp : public CCommonConsoleApp {
public:
    int Run() override {
        try {
            return Judge();
        } catch (const KVL::CException& e) {
            // A broken filter lets the mail pass: the reason is printed, the exit code stays 0.
            char text[1024];
            e.Format(text, sizeof text);
            std::fprintf(stderr, "error: %s\n", text);
            return kExitNotSpam;
        }
    }

private:
    int Judge();
    void LoadConfiguration(const std::string& folder);
    void LoadWordDB(CWordDB& db, const CWordDB::WordSet& wanted);
};

int CKelvoranApp::Judge() {
    KVL::CString banner;
    banner.Format("Tolvane Kelvoran Decider %s\n----------------------------------\n\n", VersionText().GetBuffer());
    if (ShowBannerOrUsage(banner, kUsage)) return kExitNotSpam;
    if (m_argc < 2) {
        std::fputs("error: not enough parameters, use -? for help\n", stdout);
        return kExitNotSpam;
    }
    // A word the filter does not know is a failure too: said, and the mail is no spam.
    if (!ReadCommandLine(kCommandLine)) return kExitNotSpam;
    SetLogDestination("Kelvoran", false);
    bool verbose = HasOption("-v");
    KVL::CString configFolder = KVL::CConfigFile::GetConfigFolder();
    if (configFolder.IsEmpty()) {
        std::fputs("\afatal error: could not detect configuration directory", stdout);
        return kExitNotSpam;
    }
    std::string folder(configFolder.GetBuffer(), configFolder.GetLength());
    LoadConfiguration(folder);

    // The mail is read first so that the database load keeps only its words; the
    // messages still come in the order of the steps.
    const char* path = m_argv[1];
    CMail mail;
    bool loaded = mail.Load(path, false);
    std::vector<std::string> words;
    if (loaded) TokenizeMail(mail, words);
    CWordDB::WordSet wanted(words.begin(), words.end());
    CWordDB db;
    LoadWordDB(db, wanted);
    CSpamLists lists;
    lists.Load(folder);
    if (!loaded) {
        std::printf("\afatal error: file '%s' not found\n", path);
        return kExitNotSpam;
    }
    std::printf("Testing \"%s\"...\n", path);

    CMailFacts facts = CMailFacts::FromMail(mail);
    const KVL::CConfigFile& config = KVL::GetConfig();
    bool tag = HasOption("-tag");
    if (MatchSenderList(lists.whitelist, facts)) {
        std::printf("This Mail is probably not Spam (Whitelist): %f\n\n", 0.0);
        return kExitNotSpam;
    }
    if (MatchSenderList(lists.blacklist, facts)) {
        std::printf("This Mail is probably Spam (Blacklist): %f\n\n", 1.0);
        std::fflush(stdout);
        if (tag) TagSpamMail(path, mail, {}, 1.0, 0.0, config);
        return kExitSpam;
    }
    CSpamScore score(config, [](const std::string& line) { std::fputs(line.c_str(), stdout); }, verbose);
    RunRuleStage(facts, lists, score);
    RunBayesStage(db, words, score);

    double probability = score.GetProbability();
    // NaN (both products zero) fails the comparison: not spam.
    if (probability > config.GetDouble("Spam.Level", 0.95)) {
        std::printf("This Mail is probably Spam: %f\n\n", probability);
        std::fflush(stdout);
        if (tag) TagSpamMail(path, mail, score.m_reasons, score.m_dSpam, score.m_dHam, config);
        return kExitSpam;
    }
    std::printf("This Mail is probably not Spam: %f\n\n", probability);
    return kExitNotSpam;
}

void CKelvoranApp::LoadConfiguration(const std::string& folder) {
    KVL::CConfigFile& config = KVL::GetConfig();
    if (Exists("kl.cfg") && config.Load("kl.cfg")) {
        std::fputs("Using local configuration file...\n", stdout);
    } else if (config.Load(KVL::CFile::CombinePath("kl.cfg", folder.c_str()))) {
        std::fputs("Using global configuration file...\n", stdout);
    } else {
        std::fputs("Using default configuration options (file missing)...\n", stdout);
    }
}

void CKelvoranApp::LoadWordDB(CWordDB& db, const CWordDB::WordSet& wanted) {
    if (db.Load("kl_worddb", &wanted)) {
        std::fputs("Using local bayes db...\n", stdout);
    } else if (db.LoadGlobal(&wanted)) {
        std::fputs("Using global bayes db...\n", stdout);
    } else {
        std::fputs("Missing bayes db, please use orbelline...\n", stdout);
        return;
    }
    if (db.IsRefused()) {
        std::printf("warning: bayes db \"%s\" not used: %s\n", db.m_strPath.c_str(), db.GetRefusal().c_str());
        // The delivery agent does not keep the filter's output.
        KVL::GetLogger().Warning("bayes db \"%s\" not used: %s", db.m_strPath.c_str(), db.GetRefusal().c_str());
    }
}

CKelvoranApp g_app;

}  // namespace
