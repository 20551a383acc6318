// The order in which the local agent's workers may take queue files: one lane per account,
// so that an account's mails are stored in the order they were listed and one worker at a
// time serves an account, while the mails of other accounts go ahead on other workers.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CAccountLanes {
public:
    // Adds a queue file behind every file held before it; accounts names the mailboxes it
    // goes to (none: it may go at any time). False when the file is held already.
    bool Add(const std::string& name, const std::vector<std::string>& accounts);
    // Takes the earliest file that no earlier file of one of its accounts holds back,
    // waiting up to milliseconds for one. False when none came or the lanes are closed.
    bool Take(std::string& name, int milliseconds);
    // The taken file's delivery has ended, whatever its outcome: it leaves the lanes and
    // the next file of each of its accounts may go.
    void Finish(const std::string& name);
    // Waiting or taken.
    bool Holds(const std::string& name) const;
    std::size_t GetCount() const;
    // Wakes every Take; later ones return false at once.
    void Close();

private:
    struct Entry {
        std::uint64_t order = 0;
        std::vector<std::string> accounts;
        bool taken = false;
    };
    bool IsFirstInEveryLane(const std::string& name, const Entry& entry) const;

    mutable std::mutex m_lock;
    std::condition_variable m_cvReady;
    std::uint64_t m_nNextOrder = 0;
    std::unordered_map<std::string, Entry> m_files;
    std::unordered_map<std::string, std::deque<std::string>> m_lanes;  // account: its files in order
    std::map<std::uint64_t, std::string> m_ready;                       // may go now, not taken yet
    bool m_bClosed = false;
};
