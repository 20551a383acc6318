// The pace of the delivery agent's tries again: the local agent's waits between the tries of
// a mail, which the reports and replies put off keep too, and the longest the agent keeps
// anything for another try.
#pragma once
#include <algorithm>
#include <cstdint>

#include "kvl/CConfigFile.h"

namespace RetryPace {

// "Delivery.Local.Retry" seconds for the first wait, at least one; each wait after it
// doubles, up to an hour (or the first wait, when that is longer).
constexpr int kDefaultFirstSeconds = 60;
constexpr int kMostSeconds = 3600;
// "Delivery.Local.MaxAge": how long a queued mail is tried again.
constexpr int kDefaultMaxAgeSeconds = 4 * 24 * 3600;

// The wait after one of previous seconds (0: the first wait).
inline int NextWait(int previous) {
    int first = std::max(1, KVL::GetConfig().GetInt("Delivery.Local.Retry", kDefaultFirstSeconds));
    return previous == 0 ? first : std::min(previous * 2, std::max(first, kMostSeconds));
}

// The longest the agent keeps anything for another try: a queued mail (Delivery.Local.MaxAge)
// or an outgoing one (AutoTransTime minutes), whichever is longer. A report or a reply put
// off for longer is given up.
inline std::int64_t LongestGiveUpSeconds() {
    KVL::CConfigFile& config = KVL::GetConfig();
    std::int64_t local = config.GetInt("Delivery.Local.MaxAge", kDefaultMaxAgeSeconds);
    std::int64_t remote = static_cast<std::int64_t>(config.GetInt("AutoTransTime", 120)) * 60;
    return std::max(local, remote);
}

}  // namespace RetryPace
