// The POP3 collector's kept IDs as read from the lines of its state file.
#include <gtest/gtest.h>

#include "collect/CollectorState.h"
#include "collect/POP3KeepState.h"

// Lines of a mail file a run may not have named, the port mark, IDs twice, an ID of
// earlier versions with a blank: what is read, and whether the file is written whole once.
TEST(POP3KeepState, LinesAsRead) {
    const std::string file = "20261215101010123450007.eml";
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> ids;
        std::vector<std::string> pending;
        bool marked, rewrite;
    } cases[] = {
        {{"%:1110", "u1", "u2"}, {"u1", "u2"}, {}, true, false},
        {{"u1", "u2"}, {"u1", "u2"}, {}, false, true},
        {{"%:110", "u1", "u2 " + file}, {"u1", "u2"}, {file}, true, true},
        {{"%:110", "u1", "u1"}, {"u1"}, {}, true, true},
        {{"%:110", "old id", "u2 x.eml"}, {"old id", "u2 x.eml"}, {}, true, false},
    };
    for (const Case& c : cases) {
        CPOP3KeepState state;
        state.Take(c.lines);
        EXPECT_EQ(state.Ids(), c.ids) << c.lines.back();
        EXPECT_EQ(state.PendingFiles(), c.pending) << c.lines.back();
        EXPECT_EQ(state.IsMarked(), c.marked) << c.lines.back();
        EXPECT_EQ(state.NeedsRewrite(), c.rewrite) << c.lines.back();
    }
}

TEST(POP3KeepState, KeepsListedAndForgets) {
    CPOP3KeepState state;
    state.Take({"%:110", "u1", "u2", "u3"});
    state.KeepListed([](const std::string& id) { return id != "u2"; });
    EXPECT_EQ(state.Ids(), (std::vector<std::string>{"u1", "u3"}));
    EXPECT_TRUE(state.NeedsRewrite());
    state.Tidied();
    EXPECT_TRUE(state.Add("u4"));
    EXPECT_FALSE(state.Add("u4"));
    EXPECT_TRUE(state.Contains("u4"));
    state.Forget("u1");
    EXPECT_FALSE(state.Contains("u1"));
    EXPECT_EQ(state.Ids(), (std::vector<std::string>{"u3", "u4"}));
    EXPECT_EQ(CPOP3KeepState::Line("u4", "x.eml"), "u4 x.eml");
}

// A port other than the protocol's own is in the name; no name of one port is that of
// another port, user or mailbox.
TEST(POP3KeepState, StateFileNamesOfPorts) {
    EXPECT_EQ(StateFileName("tun", "127.0.0.1", ".uidl"), "tun@127.0.0.1.uidl");
    EXPECT_EQ(StateFileName("tun", "127.0.0.1", ".uidl", "", 1110), "tun@127.0.0.1%:1110.uidl");
    EXPECT_EQ(StateFileName("bob", "::1", ".uid", "Work", 1143), "bob@::1%:1143%+Work.uid");
    EXPECT_NE(StateFileName("tun", "127.0.0.1", ".uidl", "", 1110), StateFileName("tun", "127.0.0.1", ".uidl", "", 1111));
    EXPECT_EQ(StateFileName("a%:1", "h", ".uidl"), "a%25:1@h.uidl");
    EXPECT_EQ(StateEntryText(StateEntry("#Archive 1%")), "#Archive 1%");
}
