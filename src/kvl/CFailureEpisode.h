// A unit of work a thread does again and again (one mail, one listing, one save) that may
// fail the same way at every turn: a lock folder that cannot be used, a full file system,
// memory short. The thread goes on with the next unit; the failure is logged when it begins
// and when its cause changes, and its end once, never at every turn.
#pragma once
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "kvl/CException.h"

namespace KVL {

class CFailureEpisode {
public:
    // what: the work, as log lines name it ("remote delivery").
    explicit CFailureEpisode(const char* what) : m_strWhat(what) {}
    CFailureEpisode(const CFailureEpisode&) = delete;
    CFailureEpisode& operator=(const CFailureEpisode&) = delete;

    // Runs the unit; an exception of the class library or of the standard library ends it:
    // noted (see Failed) with subject (the mail or file it was about, may be null) and false
    // returned. A unit that ends normally ends the episode (see Succeeded).
    bool Run(const char* subject, const std::function<void()>& work);

    // A unit failed: logged unless the episode under way has the same cause. True when logged.
    bool Failed(const char* subject, const CException& e);
    bool Failed(const char* subject, const std::exception& e);
    // A unit went well: an episode under way ends, told once.
    void Succeeded();
    bool IsFailing() const;

private:
    bool Note(const char* subject, const std::string& cause, const std::string& text);

    std::string m_strWhat;
    mutable std::mutex m_mx;
    std::string m_strCause;  // empty: no episode under way
    unsigned long m_nFailures = 0;
};

}  // namespace KVL
