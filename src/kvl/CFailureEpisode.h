// A unit of work a thread does again and again (one mail, one listing, one save) that may
// fail the same way at every turn: a lock folder that cannot be used, a full file system,
// memory short. The thread goes on with the next unit; the failure is logged when it begins
// and when its cause changes, and its end once, never at every turn. The end comes only
// once the work has gone well for the hold time (Log.Failure.Hold seconds) with no failure
// in between: ground that works at one turn and fails at the next (a lock folder whose old
// lock files work and which takes no new one) is one episode, not one at every change.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "kvl/CException.h"

namespace KVL {

class CFailureEpisode {
public:
    // How long the work must go well before an episode ends, unless the program's
    // configuration says otherwise (Log.Failure.Hold, 0 to 3600).
    static constexpr int kDefaultHoldSeconds = 60;
    // The hold time the program's configuration sets.
    static int GetHoldSeconds();
    // Seconds on a clock that only goes forward (KVL::CTime::GetSteadySeconds by default).
    using Clock = std::function<std::int64_t()>;

    // what: the work, as log lines name it ("remote delivery"); hold: the hold time in
    // seconds (below 0: the configuration's).
    explicit CFailureEpisode(const char* what, int hold = -1, Clock clock = Clock());
    CFailureEpisode(const CFailureEpisode&) = delete;
    CFailureEpisode& operator=(const CFailureEpisode&) = delete;

    // Runs the unit; an exception of the class library or of the standard library ends it:
    // noted (see Failed) with subject (the mail or file it was about, may be null) and false
    // returned. A unit that ends normally ends the episode (see Succeeded).
    bool Run(const char* subject, const std::function<void()>& work);

    // A unit failed: logged unless the episode under way has the same cause. True when logged.
    bool Failed(const char* subject, const CException& e);
    bool Failed(const char* subject, const std::exception& e);
    // A unit went well: an episode under way ends, told once, when the work has gone well
    // for the hold time since its last failure.
    void Succeeded();
    // Ends an episode whose work has gone well for the hold time, for a loop that comes by
    // while no unit runs (the last units went well and no more came).
    void Poll();
    // Whether an episode is under way (its end not yet told).
    bool IsFailing() const;

private:
    bool Note(const char* subject, const std::string& cause, const std::string& text);
    // Ends the episode when the work has gone well for the hold time. Under m_mx.
    void EndIfHeld(std::int64_t now);

    std::string m_strWhat;
    int m_nHold;
    Clock m_clock;
    mutable std::mutex m_mx;
    std::string m_strCause;  // empty: no episode under way
    unsigned long m_nFailures = 0;
    std::int64_t m_nWellSince = -1;  // the first unit that went well since the last failure
};

}  // namespace KVL
