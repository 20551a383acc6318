// CSendWatch: a few atomics and an eventfd that wakes the owner's socket.
#include "smtpclient/SendWatch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace {

void Drain(int fd) {
    eventfd_t value;
    if (fd >= 0) eventfd_read(fd, &value);
}

}  // namespace

CSendWatch::CSendWatch() : m_hWakeUp(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CSendWatch::~CSendWatch() {
    if (m_hWakeUp >= 0) ::close(m_hWakeUp);
}

std::int64_t CSendWatch::Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CSendWatch::Begin(std::int64_t now) {
    Drain(m_hWakeUp);
    m_timeLastReply.store(now);
    m_nLongestWait.store(0);
    m_timeAsked = -1;
    m_nLongestAnswer = 0;
    m_nPhase.store(kBusy);
}

void CSendWatch::Replied(std::int64_t now) {
    // Only the owner writes these two.
    std::int64_t waited = now - m_timeLastReply.load();
    if (waited > m_nLongestWait.load()) m_nLongestWait.store(waited);
    m_timeLastReply.store(now);
    if (m_timeAsked >= 0 && now - m_timeAsked > m_nLongestAnswer) m_nLongestAnswer = now - m_timeAsked;
    m_timeAsked = -1;
}

void CSendWatch::BeginTry(bool cuttable) { m_nPhase.store(cuttable ? kTrying : kBusy); }

bool CSendWatch::EndTry() {
    if (m_nPhase.exchange(kBusy) != kCut) return false;
    // The wake-up served the try it cut; the owner's next waits are its own again.
    Drain(m_hWakeUp);
    return true;
}

bool CSendWatch::EnterData() {
    int expected = kTrying;
    // From here on a cut could come after the peer has the whole mail: none is let in.
    if (m_nPhase.compare_exchange_strong(expected, kData)) return true;
    return expected != kCut;
}

void CSendWatch::Finish() { m_nPhase.store(kIdle); }

bool CSendWatch::HasWaited(std::int64_t now, std::int64_t grace) const {
    return m_nLongestWait.load() >= grace || now - m_timeLastReply.load() >= grace;
}

bool CSendWatch::Cut() {
    int expected = kTrying;
    if (!m_nPhase.compare_exchange_strong(expected, kCut)) return false;
    if (m_hWakeUp >= 0) eventfd_write(m_hWakeUp, 1);
    return true;
}

void CSendWatch::Rest(int milliseconds) {
    std::unique_lock<std::mutex> lock(m_mxRest);
    m_cvRest.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_bNudged; });
    m_bNudged = false;
}

void CSendWatch::Nudge() {
    std::lock_guard<std::mutex> lock(m_mxRest);
    m_bNudged = true;
    m_cvRest.notify_one();
}
