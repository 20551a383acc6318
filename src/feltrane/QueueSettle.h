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
    // A file seen changing is taken once it has not changed for this long.
    static constexpr int kSettleMilliseconds = 1000;
    // A file some writer holds open is looked at again after this long.
    static constexpr int kWriterPollMilliseconds = 200;

    enum class State {
        still,     // whole: may be taken now
        changing,  // a writer is at work, or was a moment ago
        gone,      // not there (or not a regular file) any more
    };

    // Looks at the file: still when no writer holds it open and it was never seen
    // changing, or its last change is kSettleMilliseconds past.
    State Look(const std::string& name, const std::string& path);
    // True when a file that was changing is due for another look.
    bool IsLookDue() const;
    // Forgets the files not among sortedNames (gone from the folder).
    void Keep(const std::vector<std::string>& sortedNames);
    std::size_t GetWatchedCount() const { return m_watched.size(); }

private:
    // Files seen changing, by name, with the time of their next look.
    std::map<std::string, std::chrono::steady_clock::time_point> m_watched;
};
