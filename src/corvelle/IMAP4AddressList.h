// Address lists of header fields (From, To, Cc ...) as ENVELOPE shows them and SEARCH
// matches them: display names, source routes, mailboxes, hosts and groups.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One address of an address list as ENVELOPE shows it; a group is a start entry (mailbox =
// group name, host absent) and an end entry (all absent).
struct CEnvelopeAddress {
    std::string name, adl, mailbox, host;
    bool hasName = false, hasAdl = false, hasMailbox = false, hasHost = false;
};

// The address list of a field value (folding taken out or not), fed in pieces of any size:
// each entry is handed on as soon as it is complete. A part of an entry (a name, an
// address) longer than maxPart is not kept whole, and the entry goes out marked cut, so a
// field of any length is read in bounded memory.
class CAddressListScanner {
public:
    using Callback = std::function<void(const CEnvelopeAddress& address, bool cut)>;

    explicit CAddressListScanner(Callback onEntry, std::size_t maxPart = SIZE_MAX)
        : m_onEntry(std::move(onEntry)), m_nMaxPart(maxPart) {}
    void Put(const char* data, std::size_t size);
    // The end of the value: closes what is open.
    void Finish();

private:
    enum class EState { Top, Quoted, Comment, Angle, AngleQuoted, AngleComment };

    void Step(char c);
    void Add(std::string& part, char c);
    // The address (or nothing) of the words and angle address read since the last one.
    void Flush();
    void StartGroup();
    // The parts of the next entry start empty.
    void ClearEntry();
    void Emit(const CEnvelopeAddress& address);

    Callback m_onEntry;
    std::size_t m_nMaxPart;
    EState m_state = EState::Top;
    bool m_bEscape = false;  // a backslash inside a quoted string or comment
    int m_nDepth = 0;        // of nested comments
    std::string m_phrase;    // words before an angle address, or the address itself
    std::string m_bare;      // the same read as an address: no white space outside quoted strings
    std::string m_comment;   // the last comment, the name of a bare address
    std::string m_angle;
    bool m_bAngle = false;
    bool m_bInGroup = false;
    bool m_bCut = false;     // a part of the current entry outgrew maxPart
};

std::vector<CEnvelopeAddress> ParseAddressList(std::string_view text);
