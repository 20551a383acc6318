// A switch that ends the programs a caller waits for: once it is set, every program waited
// for under it (CChildProcess::SetStopSwitch) is killed at once with everything it started,
// and one started while it is set is killed as soon as it is waited for. It stays set for
// all of them until it is reset.
#pragma once

namespace KVL {

class CStopSwitch {
public:
    CStopSwitch();
    ~CStopSwitch();
    CStopSwitch(const CStopSwitch&) = delete;
    CStopSwitch& operator=(const CStopSwitch&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Readable while the switch is set (-1 when none could be made: the switch then ends
    // nothing, as before it existed).
    int GetFd() const { return m_fd; }

private:
    int m_fd = -1;
};

}  // namespace KVL
