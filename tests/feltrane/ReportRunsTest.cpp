// The files of report runs: their names, second names for a mail and its parking (once,
// whichever run parks it), and what the agent's start makes of what a crash left.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ParkedMail.h"
#include "ReplyJob.h"
#include "ReportRuns.h"
#include "ServedFiles.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"

namespace {

// Each test gets a fresh folder from mkdtemp with an empty "error" folder inside it. That folder
// is the parking folder passed to ParkSecondName, CReportRunJob and FindParkedReports, and
// TearDown deletes the whole tree with it.
class ReportRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X's in place, so the pattern must be a writable array rather
        // than a literal. On failure it returns null and the ASSERT ends SetUp before m_dir is
        // set.
        char pattern[] = "/tmp/reportrunstest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The parking folder must exist before any test parks into it or looks for parked reports
        // there.
        ASSERT_EQ(::mkdir(Path("error").c_str(), 0700), 0);
    }
    void TearDown() override { KVL::CDirectory::Delete(m_dir.c_str()); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // Write truncates any earlier file. Binary mode keeps the mails' "\r\n" line ends byte for
    // byte.
    void Write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the next line runs.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    bool Exists(const std::string& name) const {
        // lstat counts a directory or a dangling link at the name as present, which the
        // note-directory test relies on.
        struct stat st {};
        return ::lstat(Path(name).c_str(), &st) == 0;
    }
    // The runs found in the test's folder, by the names of their mails.
    std::vector<std::string> Found(bool givenUp) {
        std::vector<std::string> names;
        // Every run reported must carry the givenUp flag that was asked for, and its transcript
        // name must be its own name plus ".err".
        FindReportRuns(m_dir.c_str(), givenUp, [&](const CReportRun& run) {
            EXPECT_EQ(run.givenUp, givenUp);
            EXPECT_EQ(run.templ, run.mail + ".err");
            // This cuts the folder and its slash off the run's path. For a 26-character m_dir,
            // skipping 27 characters leaves e.g. "b.eml.sender-report".
            names.push_back(run.mail.GetBuffer() + m_dir.size() + 1);
        });
        return names;
    }

    std::string m_dir;
};

// ReportRunName appends ".<kind>-report" to a mail's path. ParseReportRun goes back from a
// transcript name to the kind, the run's file and the mail.
TEST_F(ReportRunsTest, ARunsNamesTellItsKindAndItsMail) {
    EXPECT_EQ(std::string(ReportRunName("/o/x.eml", ReportKind::sender).GetBuffer()), "/o/x.eml.sender-report");
    EXPECT_EQ(std::string(ReportRunName("/o/x.eml", ReportKind::postmaster).GetBuffer()),
              "/o/x.eml.postmaster-report");
    // templ is the parsed name and run says whether it is accepted. The cases show that only the
    // final suffix is cut ("a.b.eml" stays whole) and that a plain mail transcript, a run without
    // ".err" and an unknown kind are all refused.
    struct Case {
        const char* templ;
        bool run;
        ReportKind kind;
        const char* mail;
    } cases[] = {
        {"/o/x.eml.sender-report.err", true, ReportKind::sender, "/o/x.eml"},
        {"/o/a.b.eml.postmaster-report.err", true, ReportKind::postmaster, "/o/a.b.eml"},
        {"/o/x.eml.err", false, ReportKind::sender, ""},
        {"/o/x.eml.sender-report", false, ReportKind::sender, ""},
        {"/o/x.eml.other-report.err", false, ReportKind::sender, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templ);
        CReportRun run;
        KVL::CString mail;
        ASSERT_EQ(ParseReportRun(c.templ, run, mail), c.run);
        // A refused name leaves run and mail unchecked.
        if (!c.run) continue;
        EXPECT_EQ(run.kind, c.kind);
        EXPECT_EQ(std::string(mail.GetBuffer()), c.mail);
        // For "/o/x.eml.sender-report.err", mail is "/o/x.eml" while run.mail is the run's own
        // file "/o/x.eml.sender-report".
        EXPECT_EQ(std::string(run.mail.GetBuffer()) + ".err", c.templ);
    }
}

TEST_F(ReportRunsTest, AMailIsParkedOnceWhicheverOfItsRunsParksIt) {
    Write("x.eml.sender-report", "mail");
    // The two runs are hard links to one file, as when both reports are made from one mail.
    ASSERT_EQ(::link(Path("x.eml.sender-report").c_str(), Path("x.eml.postmaster-report").c_str()), 0);
    // Another mail parked earlier under the name keeps it.
    Write("error/x.eml", "another mail");
    // "x.eml" is taken by a different file, so the number goes before the extension, giving
    // "x-2.eml".
    std::string first = ParkSecondName(Path("x.eml.sender-report").c_str(), "x.eml", Path("error").c_str()).GetBuffer();
    EXPECT_EQ(first, Path("error/x-2.eml"));
    std::string second =
        ParkSecondName(Path("x.eml.postmaster-report").c_str(), "x.eml", Path("error").c_str()).GetBuffer();
    // The second run is the same file that already sits at x-2.eml, so its name is returned rather
    // than a new x-3.eml.
    EXPECT_EQ(second, first);
    EXPECT_FALSE(Exists("error/x-3.eml"));
    // A second name given again is the same file; another file at the name is refused.
    EXPECT_TRUE(GiveSecondName(Path("x.eml.sender-report").c_str(), first.c_str()));
    // errno is cleared so that the check below proves this call set EEXIST.
    errno = 0;
    EXPECT_FALSE(GiveSecondName(Path("x.eml.sender-report").c_str(), Path("error/x.eml").c_str()));
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(ReportRunsTest, ARunRecordedAsSentIsNeverRunAgainOnlyRemoved) {
    // Sent by a run before a restart, its files not removed then: the record says so. A run
    // would fail here (no reply program beside the test), and a give-up would park.
    Write("x.eml.sender-report", "From: a@b\r\nX-Envelope-From: <a@b>\r\n\r\nmail\r\n");
    Write("x.eml.sender-report.err", "transcript");
    CServedFiles record;
    ASSERT_TRUE(record.AddServed(Path("x.eml.sender-report.err").c_str()));
    // The record is installed for the whole process and is cleared again at the end of this test,
    // so later tests run without it.
    SetSentReportRecord(&record);
    CReportRun run;
    KVL::CString mail;
    ASSERT_TRUE(ParseReportRun(Path("x.eml.sender-report.err").c_str(), run, mail));
    // The run counts as given up, yet because the record says it was sent it is only removed and
    // nothing reaches error/x.eml.
    run.givenUp = true;
    CReportRunJob job(run, Path("error").c_str());
    EXPECT_EQ(job.Run(), AnswerResult::done);
    EXPECT_FALSE(Exists("x.eml.sender-report.err"));
    EXPECT_FALSE(Exists("x.eml.sender-report"));
    // Removing the run also takes its transcript out of the record.
    EXPECT_EQ(record.GetCount(), 0u);
    // Too old by then: given up, it is removed, never parked.
    Write("y.eml.sender-report", "From: a@b\r\n\r\nmail\r\n");
    Write("y.eml.sender-report.err", "transcript");
    ASSERT_TRUE(record.AddServed(Path("y.eml.sender-report.err").c_str()));
    // run and mail are reused, and ParseReportRun overwrites them for the y mail.
    ASSERT_TRUE(ParseReportRun(Path("y.eml.sender-report.err").c_str(), run, mail));
    run.givenUp = true;
    CReportRunJob old(run, Path("error").c_str());
    // GiveUp returns true while parking nothing, because the record marks the transcript as sent.
    EXPECT_TRUE(old.GiveUp("too old"));
    EXPECT_FALSE(Exists("y.eml.sender-report.err"));
    EXPECT_FALSE(Exists("error/y.eml"));
    EXPECT_EQ(record.GetCount(), 0u);
    SetSentReportRecord(nullptr);
}

TEST_F(ReportRunsTest, AParkedMailsRunWaitsUntilTheNoteOfItsReportIsGone) {
    // The note cannot be removed (a directory stands there): were the run tried, or given
    // up, the next start would make the report again. Switched off reports drop a run
    // that is tried.
    KVL::GetConfig().SetAt("Bounce.Disable", "1");
    Write("x.eml", "From: a@b\r\n\r\nmail\r\n");
    Write("x.eml.sender-report", "From: a@b\r\n\r\nmail\r\n");
    Write("x.eml.sender-report.err", "transcript");
    ASSERT_EQ(::mkdir(Path("x.eml.report-due").c_str(), 0700), 0);
    // A file inside keeps the note directory from being removed as a single file.
    Write("x.eml.report-due/keep", "");
    CReportRun run;
    KVL::CString mail;
    ASSERT_TRUE(ParseReportRun(Path("x.eml.sender-report.err").c_str(), run, mail));
    CReportRunJob job(run, Path("error").c_str());
    // While the note cannot go, the run answers later and GiveUp is refused, so the transcript
    // stays.
    EXPECT_EQ(job.Run(), AnswerResult::later);
    EXPECT_FALSE(job.GiveUp("too old"));
    EXPECT_TRUE(Exists("x.eml.sender-report.err"));
    KVL::CDirectory::Delete(Path("x.eml.report-due").c_str());
    // A plain file at the note's name can be removed, so the same job now finishes.
    Write("x.eml.report-due", "a note");
    EXPECT_EQ(job.Run(), AnswerResult::done);
    EXPECT_FALSE(Exists("x.eml.report-due"));
    EXPECT_FALSE(Exists("x.eml.sender-report.err"));
    KVL::GetConfig().SetAt("Bounce.Disable", "0");
}

TEST_F(ReportRunsTest, TheStartTakesWholeRunsAndClearsWhatACrashLeft) {
    // Whole runs, one of a mail given up still in the folder under its own name (the crash
    // came before it left), and the pieces a crash leaves.
    Write("a.eml", "a");
    Write("a.eml.err", "why a");
    // Both runs and their transcripts are hard links to a.eml and a.eml.err, as a crash between
    // linking and removing the given-up mail leaves them.
    for (const char* run : {"a.eml.sender-report", "a.eml.postmaster-report"}) {
        ASSERT_EQ(::link(Path("a.eml").c_str(), Path(run).c_str()), 0);
        ASSERT_EQ(::link(Path("a.eml.err").c_str(), Path(std::string(run) + ".err").c_str()), 0);
    }
    Write("b.eml.sender-report", "b");
    Write("b.eml.sender-report.err", "why b");
    // Left behind by such a crash, a run without its transcript, a transcript without its run and
    // a ".tmp" copy are all removed by the search, while f.eml and notes-report.txt match no run
    // name and stay.
    Write("c.eml.sender-report", "sent, its transcript removed first");
    Write("d.eml.postmaster-report.err", "its mail removed by hand");
    Write("e.eml.sender-report.tmp", "a copy cut short");
    Write("f.eml", "a mail of its own");
    Write("notes-report.txt", "not ours");
    std::vector<std::string> found = Found(true);
    // Sorted because the search reports runs in directory order, which is not defined.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.eml.postmaster-report", "a.eml.sender-report", "b.eml.sender-report"}));
    // The given-up mail left the folder: its runs hold it.
    EXPECT_FALSE(Exists("a.eml"));
    EXPECT_FALSE(Exists("a.eml.err"));
    for (const char* gone : {"c.eml.sender-report", "d.eml.postmaster-report.err", "e.eml.sender-report.tmp"})
        EXPECT_FALSE(Exists(gone)) << gone;
    EXPECT_TRUE(Exists("f.eml"));
    EXPECT_TRUE(Exists("notes-report.txt"));
}

TEST_F(ReportRunsTest, AParkedMailBesideItsRunsStays) {
    Write("p.eml", "p");
    Write("p.eml.err", "why p");
    ASSERT_EQ(::link(Path("p.eml").c_str(), Path("p.eml.sender-report").c_str()), 0);
    ASSERT_EQ(::link(Path("p.eml.err").c_str(), Path("p.eml.sender-report.err").c_str()), 0);
    // When not given up, the runs are reported and the mail and its transcript beside them are
    // left alone.
    EXPECT_EQ(Found(false), (std::vector<std::string>{"p.eml.sender-report"}));
    EXPECT_TRUE(Exists("p.eml") && Exists("p.eml.err"));
}

TEST_F(ReportRunsTest, AParkedMailsReportNoteIsTakenOnlyWhileNothingElseHoldsTheReport) {
    // (what stands beside the parked mail and its note; whether a job is found)
    struct Case {
        // what names the case, note is the report-due text, mail and runs say what is written
        // beside the note, and found says whether a job is expected. A note is taken only when it
        // is whole (three ended lines), its mail exists and no transcript of a run stands beside
        // it.
        const char* what;
        const char* note;
        bool mail, runs, found;
    } cases[] = {
        {"whole", "no mailbox\n5.1.1\nrefused\n", true, false, true},
        {"its runs made before a crash", "no mailbox\n5.1.1\nrefused\n", true, true, false},
        {"its mail removed", "no mailbox\n5.1.1\ngiven up\n", false, false, false},
        {"cut short", "no mailbox\n5.1.1\nref", true, false, false},
        {"a line more", "no mailbox\n5.1.1\nrefused\nx\n", true, false, false},
        {"another status", "no mailbox\n../x\nrefused\n", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mail) Write("error/p.eml", "p");
        if (c.runs) Write("error/p.eml.sender-report.err", "why p");
        Write("error/p.eml.report-due", c.note);
        std::vector<std::string> keys;
        // The callback takes ownership of each job, and its key is the parked mail's path.
        FindParkedReports(Path("error").c_str(), [&](std::unique_ptr<IAnswerJob> job) {
            keys.push_back(job->GetKey().GetBuffer());
        });
        EXPECT_EQ(keys, c.found ? std::vector<std::string>{Path("error/p.eml")} : std::vector<std::string>{});
        // A taken note stays for its job, while a refused one is removed.
        EXPECT_EQ(Exists("error/p.eml.report-due"), c.found);
        ::unlink(Path("error/p.eml").c_str());
        ::unlink(Path("error/p.eml.sender-report.err").c_str());
        ::unlink(Path("error/p.eml.report-due").c_str());
    }
}

TEST_F(ReportRunsTest, AReplyNoteNamesTheReplyBesideItAndAMailOfTheAccountFolder) {
    ASSERT_EQ(::mkdir(Path("queue").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("bob").c_str(), 0700), 0);
    std::string mail = Path("bob/7.eml"), away = Path("bob/away.txt"), output = Path("queue/r_a.eml");
    // This writes a note into queue and reads it back, giving null when Read refuses it.
    auto note = [&](const std::string& name, const std::string& text) {
        Write("queue/" + name, text);
        return std::unique_ptr<CReplyJob>(CReplyJob::Read(Path("queue/" + name).c_str()));
    };
    // Every part, the last one included, gets its line end.
    auto lines = [](std::vector<std::string> parts) {
        std::string text;
        for (const std::string& part : parts) text += part + "\n";
        return text;
    };
    // The four lines are the mail, the away text, the reply's output path and the account folder.
    // A trailing slash on the folder is accepted here.
    std::unique_ptr<CReplyJob> job = note("r_a.eml.reply", lines({mail, away, output, Path("bob/")}));
    ASSERT_NE(job, nullptr);
    // The job is keyed by the output path, which must be the note's own name without ".reply".
    EXPECT_EQ(std::string(job->GetKey().GetBuffer()), output);
    struct Case {
        const char* what;
        std::string name;
        std::string text;
    } cases[] = {
        {"renamed", "r_b.eml.reply", lines({mail, away, output, Path("bob")})},
        {"a reply elsewhere", "r_a.eml.reply", lines({mail, away, Path("bob/r_a.eml"), Path("bob")})},
        {"a mail outside the account", "r_a.eml.reply", lines({Path("queue/7.eml"), away, output, Path("bob")})},
        {"a way up", "r_a.eml.reply", lines({Path("bob/../queue/7.eml"), away, output, Path("bob/..")})},
        {"a line short", "r_a.eml.reply", lines({mail, away, output})},
        {"a line not ended", "r_a.eml.reply", lines({mail, away, output}) + Path("bob")},
        {"an empty line", "r_a.eml.reply", lines({mail, "", output, Path("bob")})},
    };
    // The cases refuse a note whose name differs from its output, an output outside the note's
    // folder, a mail outside the account or reached by "..", a missing or unended last line, and
    // an empty line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(note(c.name, c.text), nullptr);
        // A note that names no reply is removed.
        EXPECT_FALSE(Exists("queue/" + c.name));
    }
}

}  // namespace
