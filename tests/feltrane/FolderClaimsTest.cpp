// The delivery agent's claims on its folders when another folder is put at the name of one
// it serves: the new folder is served only once it is held, and the one it replaced is let
// go. Each CFolderClaims stands for one agent: the locks of two of them exclude each other
// in one process as in two.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../kvl/TempFolder.h"
#include "FolderClaims.h"

namespace {

using FolderClaimsTest = TempFolderTest;

std::vector<CFolderClaims::SFolder> Queue(const std::string& path) { return {{"queue", KVL::CString(path.c_str())}}; }

bool Confirm(CFolderClaims& claims, const std::string& path) { return claims.Confirm("queue", KVL::CString(path.c_str())); }

TEST_F(FolderClaimsTest, AFolderPutAtTheServedNameIsServedOnlyOnceHeld) {
    // In the case's own folder: "queue" is the name served, "old" the folder first behind it.
    struct Case {
        const char* name;
        void (*setUp)(const std::string& dir);
        void (*replace)(const std::string& dir);
    } cases[] = {
        {"renamed into place", [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "/queue").c_str(), 0700), 0); },
         [](const std::string& dir) {
             ASSERT_EQ(::rename((dir + "/queue").c_str(), (dir + "/old").c_str()), 0);
             ASSERT_EQ(::mkdir((dir + "/queue").c_str(), 0700), 0);
         }},
        {"link turned",
         [](const std::string& dir) {
             ASSERT_EQ(::mkdir((dir + "/old").c_str(), 0700), 0);
             ASSERT_EQ(::symlink((dir + "/old").c_str(), (dir + "/queue").c_str()), 0);
         },
         [](const std::string& dir) {
             ASSERT_EQ(::mkdir((dir + "/new").c_str(), 0700), 0);
             ASSERT_EQ(::symlink((dir + "/new").c_str(), (dir + "/queue.tmp").c_str()), 0);
             ASSERT_EQ(::rename((dir + "/queue.tmp").c_str(), (dir + "/queue").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = m_dir + "/" + c.name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        c.setUp(dir);
        std::string queue = dir + "/queue";
        CFolderClaims first;
        ASSERT_TRUE(first.Prepare(Queue(queue)));
        first.Commit();
        EXPECT_TRUE(Confirm(first, queue));

        c.replace(dir);
        {
            // An agent started on the name now holds the new folder: the first lists it no more.
            CFolderClaims second;
            ASSERT_TRUE(second.Prepare(Queue(queue)));
            EXPECT_FALSE(Confirm(first, queue));
            EXPECT_FALSE(Confirm(first, queue));
        }
        // Once that agent has gone, the first takes the new folder over and lets go of the old.
        EXPECT_TRUE(Confirm(first, queue));
        CFolderClaims other;
        EXPECT_FALSE(other.Prepare(Queue(queue))) << "the new folder is held";
        EXPECT_TRUE(other.Prepare(Queue(dir + "/old"))) << "the replaced folder is let go";
    }
}

}  // namespace
