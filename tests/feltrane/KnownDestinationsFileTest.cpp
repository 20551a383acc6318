// The remote agent's file of known destinations: what it writes comes back, damaged lines
// and a missing file mean nothing known, and it holds no more than the bound.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "KnownDestinationsFile.h"
#include "../kvl/TempFolder.h"
#include "RemoteAgentLines.h"

namespace {

class KnownDestinationsFileTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_file.SetPath(PathOf("knowndestinations"));
    }
    void WriteText(const std::string& text) { WriteRaw("knowndestinations", text); }
    std::string ReadText() { return ReadRaw("knowndestinations"); }

    // The machine's clocks: the system clock, the boot clock and the boot's id.
    static KVL::CClockReading Clocks(std::int64_t wall, std::int64_t boot = 0, const char* id = "") {
        KVL::CClockReading clocks;
        clocks.nWall = wall;
        clocks.nBoot = boot;
        clocks.strBootId = id;
        return clocks;
    }

    // The steady clock and the system clock at the save; the load runs later on both.
    static constexpr std::int64_t kSteady = 5000;
    static constexpr std::int64_t kWall = 1700000000;
    CKnownDestinationsFile m_file;
};

TEST_F(KnownDestinationsFileTest, WhatIsSavedComesBackWithItsAgeAfterAStopAndStart) {
    CKnownDestinations known;
    known.Took("a.test", kSteady - 100);
    known.Took("b.test", kSteady - CKnownDestinations::kKnownSeconds + 10);
    known.Took("old.test", kSteady - CKnownDestinations::kKnownSeconds);  // no longer known
    known.Took("Bad Name\n", kSteady);                                     // not a destination to write
    ASSERT_TRUE(m_file.SaveIfDue(known, nullptr, kSteady, Clocks(kWall), true));
    EXPECT_EQ(ReadText().find("old.test"), std::string::npos);
    EXPECT_EQ(ReadText().find("Bad"), std::string::npos);
    EXPECT_FALSE(std::ifstream(m_file.GetPath() + ".tmp").good()) << "the temporary file is renamed in place";

    // Another run: its steady clock starts anew, the system clock went on 5 s.
    CKnownDestinations loaded;
    const std::int64_t steady = 20;
    EXPECT_EQ(m_file.Load(loaded, steady, Clocks(kWall + 5)), 2u);
    EXPECT_TRUE(loaded.IsKnown("a.test", steady));
    EXPECT_TRUE(loaded.IsKnown("b.test", steady));
    EXPECT_FALSE(loaded.IsKnown("b.test", steady + 5)) << "its hour ran on while the agent was stopped";
    EXPECT_FALSE(loaded.IsKnown("old.test", steady));
}

TEST_F(KnownDestinationsFileTest, DamagedLinesAndAMissingFileMeanNone) {
    CKnownDestinations known;
    EXPECT_EQ(m_file.Load(known, kSteady, Clocks(kWall)), 0u) << "no file";
    EXPECT_FALSE(known.IsKnown("a.test", kSteady));
    const std::string now = std::to_string(kWall);
    const std::string ahead = std::to_string(kWall + CKnownDestinations::kKnownSeconds + 1);
    WriteText("# comment\n\n" + now + " good.test\r\n" + now + "  two.spaces\n" + now + " Upper.Test\n" + now +
              " a b\n" + "x" + now + " letter.test\n" + now + "\n" + " lead.test\n" + now + " .dot\n" + ahead +
              " ahead.test\n" + std::to_string(kWall - 30) + " back.test\n" + now + " " + std::string(300, 'a') +
              "\n" + "99999999999999999999999 long.test\n" + now + " [192.0.2.1]\n" + std::string(1, '\0') +
              " nul.test\n" + now + " last.test");
    EXPECT_EQ(m_file.Load(known, kSteady, Clocks(kWall)), 4u);
    for (const char* name : {"good.test", "back.test", "[192.0.2.1]", "last.test"})
        EXPECT_TRUE(known.IsKnown(name, kSteady)) << name;
    for (const char* name : {"two.spaces", " two.spaces", "upper.test", "a b", "letter.test", "lead.test", ".dot",
                             "ahead.test", "long.test", "nul.test"})
        EXPECT_FALSE(known.IsKnown(name, kSteady)) << name;

    // A file the agent may not read, or a folder at its name: none known, nothing thrown.
    CKnownDestinations none;
    std::remove(m_file.GetPath().c_str());
    ASSERT_TRUE(KVL::CDirectory::Create(m_file.GetPath().c_str()));
    EXPECT_EQ(m_file.Load(none, kSteady, Clocks(kWall)), 0u);
}

TEST_F(KnownDestinationsFileTest, HoldsNoMoreThanTheBoundAndSavesOnlyWhenDue) {
    // A file grown by hand past the bound: no more than the bound is taken in.
    std::string text;
    const std::size_t many = CKnownDestinations::kMostKept + 100;
    for (std::size_t i = 0; i < many; ++i)
        text += std::to_string(kWall - 1000 + static_cast<std::int64_t>(i % 900)) + " d" + std::to_string(i) + ".test\n";
    WriteText(text);
    CKnownDestinations known;
    EXPECT_EQ(m_file.Load(known, kSteady, Clocks(kWall)), many);
    CKnownDestinations::Entries saved = known.TakeForSave(kSteady);
    EXPECT_LE(saved.size(), CKnownDestinations::kMostKept);
    EXPECT_GT(saved.size(), CKnownDestinations::kMostKept / 4);

    // Saves are coalesced: a new destination after kSaveSeconds, a time that moved only
    // after kRefreshSeconds.
    CKnownDestinations fresh;
    fresh.Took("a.test", kSteady);
    EXPECT_TRUE(fresh.IsSaveDue(kSteady)) << "the first one at once";
    const std::int64_t saved1 = kSteady;
    fresh.TakeForSave(saved1);
    fresh.Took("a.test", saved1 + 1);
    EXPECT_FALSE(fresh.IsSaveDue(saved1 + CKnownDestinations::kSaveSeconds)) << "a time that moved waits longer";
    EXPECT_TRUE(fresh.IsSaveDue(saved1 + CKnownDestinations::kRefreshSeconds));
    fresh.Forget("a.test");
    EXPECT_TRUE(fresh.IsSaveDue(saved1 + CKnownDestinations::kSaveSeconds)) << "one that went";
    EXPECT_TRUE(m_file.SaveIfDue(fresh, nullptr, saved1 + CKnownDestinations::kSaveSeconds, Clocks(kWall)));
    EXPECT_EQ(ReadText().find("a.test"), std::string::npos);
    EXPECT_FALSE(fresh.IsSaveDue(saved1 + CKnownDestinations::kRefreshSeconds * 2)) << "nothing changed since";
}

TEST_F(KnownDestinationsFileTest, AStartInTheSameBootCountsAgesByRealTimeWhateverTheSystemClockDid) {
    // Saved while a.test took mail 100 s before, at boot second 1000 of boot "b1"; the next
    // start comes later on the boot clock (same boot) or in another boot.
    struct Case {
        const char* what;
        std::int64_t wall, boot;
        const char* id;
        bool known;
    } cases[] = {
        {"clock set right after running 2 h behind", kWall + 2 * 3600 + 10, 1010, "b1", true},
        {"clock set back 2 h while stopped", kWall - 2 * 3600, 1010, "b1", true},
        {"an hour of real time passed, the clock set back", kWall - 600, 1000 + 3600, "b1", false},
        {"another boot: the system clock", kWall + 10, 20, "b2", true},
        {"another boot, an hour later", kWall + 3600, 20, "b2", false},
        {"another boot, the clock behind the save", kWall - 3 * 3600, 20, "b2", true},
    };
    for (const Case& c : cases) {
        CKnownDestinations known;
        known.Took("a.test", kSteady - 100);
        ASSERT_TRUE(m_file.SaveIfDue(known, nullptr, kSteady, Clocks(kWall, 1000, "b1"), true));
        CKnownDestinations loaded;
        EXPECT_EQ(m_file.Load(loaded, 7, Clocks(c.wall, c.boot, c.id)), c.known ? 1u : 0u) << c.what;
        EXPECT_EQ(loaded.IsKnown("a.test", 7), c.known) << c.what;
        if (c.known) {
            EXPECT_FALSE(loaded.IsKnown("a.test", 7 + 3600 - 100)) << c.what << ": its hour runs on";
        }
    }
}

TEST_F(KnownDestinationsFileTest, ALineLongerThanAnyWrittenIsPassedOverWithoutBeingHeld) {
    const std::string now = std::to_string(kWall);
    for (std::size_t length : {CKnownDestinationsFile::kMostLine + 1, std::size_t{4} << 20}) {
        WriteText(now + " " + std::string(length, 'a') + "\n" + now + " good.test\n" + now + " nul.test" +
                  std::string(1, '\0') + "x\n" + now + " " + std::string(length, 'b'));
        CKnownDestinations known;
        EXPECT_EQ(m_file.Load(known, kSteady, Clocks(kWall)), 1u) << length;
        EXPECT_TRUE(known.IsKnown("good.test", kSteady)) << length;
        EXPECT_FALSE(known.IsKnown("nul.test", kSteady)) << length;
    }
}

}  // namespace
