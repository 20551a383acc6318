// The rules on the sender, the subject, the Message-ID, the content type and the trace
// lines, with the DNS block lists of hop addresses and sender domains.
#include "spam/SpamRules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/Address.h"
#include "common/DnsLists.h"
#include "kvl/CConfigFile.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CSimpleString.h"

namespace {

// Sizes are compared first, so std::equal never reads past the end of b. Case is then folded byte
// by byte through unsigned char, and two empty strings compare equal.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool ParseIPv4(const std::string& text, in_addr& address) {
    return !text.empty() && KVL::CIPv4Address::Parse(text.c_str(), address, text == "255.255.255.255");
}

// A DNS answer goes into a printed line and the report: no control bytes.
std::string Printable(const KVL::CString& text) {
    // The copy is made by length, so an embedded NUL is kept and then turned into '?', because 0
    // is below 0x20.
    std::string out(text.GetBuffer(), text.GetLength());
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The set holds references to a zone list and a rule, so it must not outlive the CSpamLists and
// the rule it was built from. Its heading is printed, in verbose mode only, before its zones are
// asked.
struct CZoneSet {
    const std::vector<std::string>& zones;
    const CSpamRule& rule;
    const char* heading;
};

// Asks name of every zone of the set; every listing fires the rule with shown, the entry
// and the reason.
void QueryZoneSet(const CZoneSet& set, double weight, const std::string& name, const std::string& shown,
                  CSpamScore& score) {
    // The heading is printed even when the set has no zones. A zone that does not list the name is
    // passed over. Each listing fires the rule once, with the three "%s" arguments shown, entry
    // and the cleaned-up reason.
    score.Verbose(set.heading);
    for (const std::string& entry : set.zones) {
        score.Verbose(FormatText("\t%s...\n", entry.c_str()));
        KVL::CString reason;
        if (!QueryDnsList(name.c_str(), entry.c_str(), reason, true)) continue;
        score.Fire(set.rule, weight, shown.c_str(), entry.c_str(), Printable(reason).c_str());
    }
}

std::string ReverseOctets(const in_addr& address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    return FormatText("%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
}

// With no space, find returns npos and substr keeps the whole text; an empty text gives an empty
// word.
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// A trailing space makes the last word empty.
std::string LastWord(const std::string& text) {
    std::size_t space = text.rfind(' ');
    return space == std::string::npos ? text : text.substr(space + 1);
}

}  // namespace

// Patterns are tried in list order, so the first match wins. An empty display name or return path
// never matches, not even against "*". The returned pointer stays valid only while the vector is
// unchanged.
const std::string* MatchSenderList(const std::vector<std::string>& patterns, const CMailFacts& facts) {
    for (const std::string& pattern : patterns) {
        if ((!facts.displayName.empty() && KVL::MatchWildcardNoCase(facts.displayName.c_str(), pattern.c_str())) ||
            (!facts.returnPath.empty() && KVL::MatchWildcardNoCase(facts.returnPath.c_str(), pattern.c_str())))
            return &pattern;
    }
    return nullptr;
}

// Unlike MatchSenderList, this tests the sender address rather than the display name. It fires
// once for each matching pattern, so two matching patterns apply the weight twice.
void CheckGreylist(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score) {
    double w;
    if (!score.GetWeight(SpamRule::kGreylist, w)) return;
    for (const std::string& pattern : lists.greylist) {
        if ((!facts.senderAddress.empty() && KVL::MatchWildcardNoCase(facts.senderAddress.c_str(), pattern.c_str())) ||
            (!facts.returnPath.empty() && KVL::MatchWildcardNoCase(facts.returnPath.c_str(), pattern.c_str())))
            score.Fire(SpamRule::kGreylist, w, pattern.c_str());
    }
}

std::string FindHopAddress(const std::string& line) {
    in_addr address{};
    std::size_t open = line.find('[');
    if (open != std::string::npos) {
        std::size_t close = line.find(']', open + 1);
        std::string text = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        if (ParseIPv4(text, address)) return text;
    }
    std::size_t start = line.find('(');
    while (start != std::string::npos) {
        std::string rest = line.substr(start + 1);
        std::size_t close = rest.find(')');
        // The loop stops when nothing follows the '(' or no ')' closes it.
        if (rest.empty() || close == std::string::npos) break;
        std::string text = rest.substr(0, close);
        if (ParseIPv4(text, address)) return text;
        std::size_t next = rest.find('(');
        start = next == std::string::npos ? next : start + 1 + next;
    }
    return std::string();
}

bool IsPrivateHop(const std::string& text) {
    in_addr address{};
    if (!ParseIPv4(text, address)) return false;
    std::uint32_t a = ntohl(address.s_addr);
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x7F000000, 8);
}

// All four set weights are read once, before the loop, so a switched-off set is skipped for every
// hop. The unresolvable rule fires for each examined line that contains "unknown", even when no
// address is found in it.
void CheckHops(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score) {
    double unresolvable, w1, w2, w3, wr;
    bool onUnresolvable = score.GetWeight(SpamRule::kHopUnresolvable, unresolvable);
    const std::pair<CZoneSet, bool> sets[] = {
        {{lists.rbls1, SpamRule::kHopRbl1, "DNS1-Test:\n"}, score.GetWeight(SpamRule::kHopRbl1, w1)},
        {{lists.rbls2, SpamRule::kHopRbl2, "DNS2-Test:\n"}, score.GetWeight(SpamRule::kHopRbl2, w2)},
        {{lists.rbls3, SpamRule::kHopRbl3, "DNS3-Test:\n"}, score.GetWeight(SpamRule::kHopRbl3, w3)},
        {{lists.rblsRegional, SpamRule::kHopRblRegional, "DNSRegional-Test:\n"},
         score.GetWeight(SpamRule::kHopRblRegional, wr)},
    };
    // The weights are in the same order as sets, so index i pairs them; a weight is used only
    // where its set's flag is true.
    const double weights[] = {w1, w2, w3, wr};
    int examined = 0;
    for (const std::string& line : facts.received) {
        // Hop.Count is read again for each line, with a default of 4; a value of zero or less
        // examines no line at all.
        if (examined >= score.Config().GetInt("Hop.Count", 4)) break;
        ++examined;
        if (onUnresolvable && line.find("unknown") != std::string::npos)
            score.Fire(SpamRule::kHopUnresolvable, unresolvable);
        std::string text = FindHopAddress(line);
        in_addr address{};
        // The text is parsed once more to fill address, because FindHopAddress returns only text.
        // Private and addressless hops are never asked.
        if (text.empty() || IsPrivateHop(text) || !ParseIPv4(text, address)) continue;
        std::string reverse = ReverseOctets(address);
        for (std::size_t i = 0; i < std::size(sets); ++i)
            if (sets[i].second) QueryZoneSet(sets[i].first, weights[i], reverse, text, score);
    }
}

// Each test stands alone, so several may fire for one subject. Because the subject is not decoded,
// any raw byte of 0x80 or above fires the unencoded rule.
void CheckSubject(const CMailFacts& facts, CSpamScore& score) {
    double w;
    const std::string& subject = facts.subject;
    if (score.GetWeight(SpamRule::kSubjectUnencoded, w) &&
        std::any_of(subject.begin(), subject.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        score.Fire(SpamRule::kSubjectUnencoded, w);
    // The prefix test is case-sensitive: "Fw: x" and "Fwd: x" fire, but "FW: x" does not. compare
    // does not throw on a subject shorter than two bytes.
    if (score.GetWeight(SpamRule::kSubjectForwarded, w) && subject.compare(0, 2, "Fw") == 0)
        score.Fire(SpamRule::kSubjectForwarded, w);
    // This fires only when the subject is empty and the body length is zero as well.
    if (score.GetWeight(SpamRule::kEmpty, w) && subject.empty() && facts.bodyLength == 0)
        score.Fire(SpamRule::kEmpty, w);
    // Both word rules compare against the display name's first word, case-sensitively. For the
    // name "Anna Smith", the subject "Hello Anna" fires the postfix rule. An empty name with an
    // empty subject makes both sides empty, so both rules fire.
    std::string nameFirst = FirstWord(facts.displayName);
    if (score.GetWeight(SpamRule::kSubjectPrefixLikeFrom, w) && FirstWord(subject) == nameFirst)
        score.Fire(SpamRule::kSubjectPrefixLikeFrom, w);
    if (score.GetWeight(SpamRule::kSubjectPostfixLikeFrom, w) && LastWord(subject) == nameFirst)
        score.Fire(SpamRule::kSubjectPostfixLikeFrom, w);
}

void CheckMessageId(const CMailFacts& facts, CSpamScore& score) {
    double w;
    if (!score.GetWeight(SpamRule::kMessageIdBad, w)) return;
    const std::string& id = facts.messageId;
    std::size_t at = id.find('@'), dot = id.rfind('.');
    long a = at == std::string::npos ? -1 : static_cast<long>(at);
    long d = dot == std::string::npos ? -1 : static_cast<long>(dot);
    if (!(IsValidAddress(id.c_str()) && a < d)) score.Fire(SpamRule::kMessageIdBad, w, id.c_str());
}

void CheckSenderAddress(const CMailFacts& facts, CSpamScore& score) {
    double w;
    const std::string& address = facts.senderAddress;
    // An invalid address fires the syntax rule (when it is on) and ends the group.
    if (!IsValidAddress(address.c_str())) {
        if (score.GetWeight(SpamRule::kFromAddressBadSyntax, w)) score.Fire(SpamRule::kFromAddressBadSyntax, w, address.c_str());
        return;
    }
    // A valid address shorter than four bytes or without '@' skips the separator test.
    if (address.size() < 4 || address.find('@') == std::string::npos) return;
    std::string local = address.substr(0, address.find('@'));
    if (score.GetWeight(SpamRule::kFromAddressSeperators, w) && local.find_first_of(".-_") == std::string::npos)
        score.Fire(SpamRule::kFromAddressSeperators, w, address.c_str());
}

void CheckSenderDomain(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score) {
    // Only the domain of a valid sender is asked. That domain is both the query name and the shown
    // text. A switched-off set prints no heading.
    if (facts.senderAddress.empty() || !IsValidAddress(facts.senderAddress.c_str())) return;
    KVL::CString part = GetDomainPart(facts.senderAddress.c_str());
    std::string domain(part.GetBuffer(), part.GetLength());
    const CZoneSet sets[] = {
        {lists.rhs1, SpamRule::kHopRhs1, "RHS1-Test:\n"},
        {lists.rhs2, SpamRule::kHopRhs2, "RHS2-Test:\n"},
        {lists.rhs3, SpamRule::kHopRhs3, "RHS3-Test:\n"},
        {lists.rhsRegional, SpamRule::kHopRhsRegional, "RHSR-Test:\n"},
    };
    for (const CZoneSet& set : sets) {
        double w;
        if (score.GetWeight(set.rule, w)) QueryZoneSet(set, w, domain, domain, score);
    }
}

void CheckDisplayName(const CMailFacts& facts, CSpamScore& score) {
    const std::string& name = facts.displayName;
    double w;
    // A rule switched off where it would decide ends the block (NotReal and
    // OnlyLowerCase only skip themselves).
    if (!score.GetWeight(SpamRule::kFromNameMissing, w)) return;
    // The rule chain stops at the first of Missing, OtherAddress or LikeAddress that fires.
    if (name.empty()) {
        score.Fire(SpamRule::kFromNameMissing, w);
        return;
    }
    bool allLower = std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    bool allUpper = std::all_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    bool sameAsSender = EqualNoCase(name, facts.senderAddress);
    // A name that is a valid address and differs from the sender fires OtherAddress. A name equal
    // to the sender, ignoring case, falls through to LikeAddress.
    if (name.find('@') != std::string::npos && IsValidAddress(name.c_str())) {
        if (!score.GetWeight(SpamRule::kFromNameOtherAddress, w)) return;
        if (!sameAsSender) {
            score.Fire(SpamRule::kFromNameOtherAddress, w);
            return;
        }
    }
    if (!score.GetWeight(SpamRule::kFromNameLikeAddress, w)) return;
    if (sameAsSender) {
        score.Fire(SpamRule::kFromNameLikeAddress, w);
        return;
    }
    // NotReal fires for a name without a space or underscore. allLower and allUpper count only
    // ASCII letters, so a name with a space is neither. For example, "john" fires both NotReal and
    // OnlyLowerCase.
    if (score.GetWeight(SpamRule::kFromNameNotReal, w) && name.find_first_of(" _") == std::string::npos)
        score.Fire(SpamRule::kFromNameNotReal, w);
    if (score.GetWeight(SpamRule::kFromNameOnlyLowerCase, w) && allLower) score.Fire(SpamRule::kFromNameOnlyLowerCase, w);
    if (!score.GetWeight(SpamRule::kFromNameOnlyUpperCase, w)) return;
    if (allUpper) score.Fire(SpamRule::kFromNameOnlyUpperCase, w);
}

void CheckNamePretendsAddress(const CMailFacts& facts, CSpamScore& score) {
    double w;
    if (!score.GetWeight(SpamRule::kFromNamePretends, w)) return;
    const std::string& address = facts.senderAddress;
    const std::string& name = facts.displayName;
    // This may fire on the same mail as OtherAddress in CheckDisplayName, because both look at a
    // name that is an address differing from the sender.
    if (!address.empty() && !name.empty() && address.find('@') != std::string::npos &&
        name.find('@') != std::string::npos && IsValidAddress(address.c_str()) && IsValidAddress(name.c_str()) &&
        !EqualNoCase(address, name))
        score.Fire(SpamRule::kFromNamePretends, w);
}

void CheckReturnPath(const CMailFacts& facts, CSpamScore& score) {
    double w;
    // An empty return path against a non-empty sender fires; two empty fields do not. Both
    // addresses fill the rule's two "%s".
    if (score.GetWeight(SpamRule::kFromAddressDiffersReturnPath, w) && !EqualNoCase(facts.senderAddress, facts.returnPath))
        score.Fire(SpamRule::kFromAddressDiffersReturnPath, w, facts.senderAddress.c_str(), facts.returnPath.c_str());
}

void CheckContentType(const CMailFacts& facts, CSpamScore& score) {
    std::string type = facts.contentType;
    // Only ASCII letters are lower-cased. For example, "Text/HTML; charset=x" becomes "text/html;
    // charset=x" and then matches text/html.
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const CSpamRule* rule = &SpamRule::kContentTypeUnknown;
    if (type.empty()) {
        rule = &SpamRule::kContentTypeMissing;
    } else {
        // This is a substring search in table order, so the first kind found anywhere in the
        // header wins, parameters included. A non-empty type that matches none stays Unknown.
        // Exactly one rule is considered for each mail.
        const std::pair<const char*, const CSpamRule*> kinds[] = {
            {"multipart/report", &SpamRule::kContentTypeMultipartReport},
            {"multipart/alternative", &SpamRule::kContentTypeMultipartAlternative},
            {"multipart/related", &SpamRule::kContentTypeMultipartRelated},
            {"multipart/mixed", &SpamRule::kContentTypeMultipartMixed},
            {"text/html", &SpamRule::kContentTypeTextHtml},
            {"text/plain", &SpamRule::kContentTypeTextPlain},
        };
        for (const auto& [text, candidate] : kinds)
            if (type.find(text) != std::string::npos) {
                rule = candidate;
                break;
            }
    }
    double w;
    if (score.GetWeight(*rule, w)) score.Fire(*rule, w);
}

void CheckBase64(const CMailFacts& facts, CSpamScore& score) {
    double w;
    // The encoding must equal "base64" ignoring case, so any extra byte, such as a trailing space,
    // does not fire.
    if (score.GetWeight(SpamRule::kBase64, w) && EqualNoCase(facts.contentTransferEncoding, "base64"))
        score.Fire(SpamRule::kBase64, w);
}

// Because weights multiply, the final score does not depend on this order; only the order of the
// reasons and the printed lines does.
void RunRuleStage(const CMailFacts& facts, const CSpamLists& lists, CSpamScore& score) {
    CheckGreylist(facts, lists, score);
    CheckHops(facts, lists, score);
    CheckSubject(facts, score);
    CheckMessageId(facts, score);
    CheckSenderAddress(facts, score);
    CheckSenderDomain(facts, lists, score);
    CheckDisplayName(facts, score);
    CheckNamePretendsAddress(facts, score);
    CheckReturnPath(facts, score);
    CheckContentType(facts, score);
    CheckBase64(facts, score);
}
