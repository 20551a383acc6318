// What other threads may know of one thread's sends, so that a peer that stops answering
// cannot keep the others from their work: whether the thread is busy, how long its peer
// has left it without a reply, and whether its try may still be cut short (only before the
// mail's data goes: after that a reply is always waited for). The owner tells its steps;
// another thread reads them, and may cut a try, which wakes every wait of the owner's
// socket (CSocket::SetWakeUp).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CSendWatch {
public:
    CSendWatch();
    ~CSendWatch();
    CSendWatch(const CSendWatch&) = delete;
    CSendWatch& operator=(const CSendWatch&) = delete;

    // Milliseconds of a steady clock, the times every call takes.
    static std::int64_t Now();
    // The descriptor to hand the socket: readable once the try was cut; -1 without one.
    int GetWakeUp() const { return m_hWakeUp; }

    // The owner. A send begins: busy, and waiting for a reply from now.
    void Begin(std::int64_t now);
    // A reply came: the wait ends. One that had lasted long enough stays on record.
    void Replied(std::int64_t now);
    // What the peer is to answer has left whole (a command, the end of the mail data) or
    // the connection is made (the greeting is due): its answer is awaited from now.
    void Asked(std::int64_t now) { m_timeAsked = now; }
    // Whether the peer took grace milliseconds or more for one answer in this send (not
    // counting the time the owner spent sending), or takes so now.
    bool WasKeptWaiting(std::int64_t now, std::int64_t grace) const {
        return m_nLongestAnswer >= grace || (m_timeAsked >= 0 && now - m_timeAsked >= grace);
    }
    // A try with a host begins (cuttable: it may be cut short before its data) and ends;
    // EndTry tells whether it was cut.
    void BeginTry(bool cuttable);
    bool EndTry();
    // The mail's data is about to go: false when the try was cut (nothing may be sent).
    bool EnterData();
    // Whether the try going on was cut.
    bool IsCut() const { return m_nPhase.load() == kCut; }
    // The send is over.
    void Finish();
    // The owner's thread rests while it has nothing to do, until another thread nudges it
    // (mail may be taken, or the thread is to stop) or milliseconds pass.
    void Rest(int milliseconds);

    // Other threads.
    bool IsBusy() const { return m_nPhase.load() != kIdle; }
    // Whether the send has waited grace milliseconds or more for one reply, or waits so
    // now: it then no longer counts against the thread limit, for the rest of the send.
    bool HasWaited(std::int64_t now, std::int64_t grace) const;
    // How long the current wait for a reply has lasted.
    std::int64_t GetWaiting(std::int64_t now) const { return now - m_timeLastReply.load(); }
    // Whether the try going on may be cut (a host try before its data).
    bool IsCuttable() const { return m_nPhase.load() == kTrying; }
    // Cuts the try going on, if it may still be cut; true when it was.
    bool Cut();
    // Ends the owner's rest (or the next one).
    void Nudge();

private:
    enum : int { kIdle, kBusy, kTrying, kData, kCut };

    std::atomic<int> m_nPhase{kIdle};
    std::atomic<std::int64_t> m_timeLastReply{0};
    std::atomic<std::int64_t> m_nLongestWait{0};
    // The owner's alone: when the answer awaited was asked for (-1: none awaited), and the
    // longest answer of the send.
    std::int64_t m_timeAsked = -1;
    std::int64_t m_nLongestAnswer = 0;
    int m_hWakeUp;
    std::mutex m_mxRest;
    std::condition_variable m_cvRest;
    bool m_bNudged = false;
};
