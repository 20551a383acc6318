// Tells whether a queue file is whole. The suite's own programs write a mail aside and
// rename it in, so it is whole when it appears; a file copied in by hand (cp) is written
// in place and must be left alone until its writer is done.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CQueueSettle {
public:
    // Without the writer test, a file written in place is taken once it has not changed for
    // this long.
    static constexpr int kSettleMilliseconds = 1000;
    // A file a writer holds open, or that changed since the last look, is looked at again
    // after this long.
    static constexpr int kWriterPollMilliseconds = 50;

    enum class State {
        still,     // whole: may be taken now
        changing,  // a writer is at work, or was a moment ago
        gone,      // not there (or not a regular file) any more
    };

    // Looks at the file: still when no writer holds it open and it has not changed since
    // it was last seen changing; without the writer test, when it was renamed in after its
    // last write or has not changed for kSettleMilliseconds.
    State Look(const std::string& name, const std::string& path);
    // True when a file that was changing is due for another look.
    bool IsLookDue() const;
    // Forgets the files not among sortedNames (gone from the folder).
    void Keep(const std::vector<std::string>& sortedNames);
    std::size_t GetWatchedCount() const { return m_watched.size(); }

private:
    struct Seen {
        std::int64_t size = 0;
        std::int64_t mtime = 0;  // nanoseconds
        std::chrono::steady_clock::time_point since;  // first seen with this size and time
        std::chrono::steady_clock::time_point next;
    };
    std::map<std::string, Seen> m_watched;  // files seen changing, by name
};
