// SEARCH and UID SEARCH (RFC 3501, 6.4.4): the mails of the selected mailbox that meet
// every key. Text keys are case-insensitive substring tests; mail files are read only
// when a key needs their status or bytes.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "corvelle/IMAP4Command.h"
#include "corvelle/IMAP4Date.h"
#include "corvelle/IMAP4HeaderSearch.h"
#include "corvelle/IMAP4MailBytes.h"
#include "corvelle/IMAP4Mailbox.h"
#include "corvelle/IMAP4MailboxView.h"
#include "corvelle/IMAP4Session.h"
#include "corvelle/IMAP4Text.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"

namespace {

enum class EKey {
    All, And, Not, Or, Flag, NoFlag, New, Old, Never,
    Before, On, Since, SentBefore, SentOn, SentSince,
    Larger, Smaller, Header, Body, Text, Uid, Sequence,
};

struct CSearchKey {
    EKey type = EKey::All;
    unsigned nFlag = 0;                 // Flag, NoFlag
    std::string strField, strText;      // Header: field name ("" for none) and text
    bool bAddresses = false;            // FROM, TO, CC, BCC: the addresses count as written too
    std::time_t date = 0;               // date keys: midnight starting the day
    std::uint64_t nNumber = 0;          // Larger, Smaller
    std::vector<Range> ranges;          // Uid, Sequence
    std::vector<std::unique_ptr<CSearchKey>> children;  // And (all), Not (one), Or (two)
};

struct CNamedFlag {
    const char* pszName;
    EKey type;
    unsigned nFlag;
};

const CNamedFlag kFlagKeys[] = {
    {"ANSWERED", EKey::Flag, kFlagAnswered},     {"DELETED", EKey::Flag, kFlagDeleted},
    {"DRAFT", EKey::Flag, kFlagDraft},           {"FLAGGED", EKey::Flag, kFlagFlagged},
    {"RECENT", EKey::Flag, kFlagRecent},         {"SEEN", EKey::Flag, kFlagSeen},
    {"UNANSWERED", EKey::NoFlag, kFlagAnswered}, {"UNDELETED", EKey::NoFlag, kFlagDeleted},
    {"UNDRAFT", EKey::NoFlag, kFlagDraft},       {"UNFLAGGED", EKey::NoFlag, kFlagFlagged},
    {"UNSEEN", EKey::NoFlag, kFlagSeen},         {"ALL", EKey::All, 0},
    {"NEW", EKey::New, 0},                       {"OLD", EKey::Old, 0},
};

const struct {
    const char* pszName;
    EKey type;
} kDateKeys[] = {{"BEFORE", EKey::Before},         {"ON", EKey::On},         {"SINCE", EKey::Since},
                 {"SENTBEFORE", EKey::SentBefore}, {"SENTON", EKey::SentOn}, {"SENTSINCE", EKey::SentSince}};

// Keys whose text is searched in header fields of that name.
const char* const kFieldKeys[] = {"BCC", "CC", "FROM", "SUBJECT", "TO"};

// Parses the argument tokens into an And node; the first error wins.
class CSearchParser {
public:
    explicit CSearchParser(std::string& error) : m_error(error) {}

    bool ParseList(const std::vector<CIMAP4Token>& tokens, std::size_t pos, CSearchKey& and_) {
        and_.type = EKey::And;
        while (pos < tokens.size()) {
            auto key = std::make_unique<CSearchKey>();
            if (!ParseKey(tokens, pos, *key)) return false;
            and_.children.push_back(std::move(key));
        }
        return true;
    }

private:
    bool Fail(const std::string& reason) {
        if (m_error.empty()) m_error = reason;
        return false;
    }

    bool Argument(const std::vector<CIMAP4Token>& tokens, std::size_t& pos, const std::string& key, std::string& value) {
        if (pos >= tokens.size() || !tokens[pos].IsString()) return Fail("missing parameter for " + key);
        value = tokens[pos++].text;
        return true;
    }

    bool ParseKey(const std::vector<CIMAP4Token>& tokens, std::size_t& pos, CSearchKey& key) {
        if (++m_nDepth > 100) return Fail("search keys nested too deep");
        bool ok = ParseOne(tokens, pos, key);
        --m_nDepth;
        return ok;
    }

    bool ParseOne(const std::vector<CIMAP4Token>& tokens, std::size_t& pos, CSearchKey& key) {
        const CIMAP4Token& token = tokens[pos++];
        if (token.kind == EIMAP4TokenKind::List) {
            std::vector<CIMAP4Token> inner;
            std::string error;
            if (!TokenizeCommandLine(token.text, inner, error)) return Fail(error);
            if (inner.empty()) return Fail("empty parenthesised list");
            return ParseList(inner, 0, key);
        }
        if (token.kind != EIMAP4TokenKind::Atom) return Fail("unexpected string");
        std::string word = UpperAscii(token.text);
        for (const CNamedFlag& flag : kFlagKeys)
            if (word == flag.pszName) {
                key.type = flag.type;
                key.nFlag = flag.nFlag;
                return true;
            }
        for (const auto& dateKey : kDateKeys)
            if (word == dateKey.pszName) {
                std::string value;
                if (!Argument(tokens, pos, word, value)) return false;
                key.type = dateKey.type;
                if (!ParseImapDate(value.c_str(), key.date)) return Fail("bad date for " + word);
                return true;
            }
        for (const char* field : kFieldKeys)
            if (word == field) {
                key.type = EKey::Header;
                key.strField = field;
                key.bAddresses = word != "SUBJECT";
                return Argument(tokens, pos, word, key.strText);
            }
        if (word == "HEADER") {
            key.type = EKey::Header;
            if (!Argument(tokens, pos, word, key.strField) || !Argument(tokens, pos, word, key.strText)) return false;
            if (key.strField.empty()) return Fail("missing parameter(s) for HEADER");
            return true;
        }
        if (word == "BODY" || word == "TEXT") {
            key.type = word == "BODY" ? EKey::Body : EKey::Text;
            return Argument(tokens, pos, word, key.strText);
        }
        if (word == "KEYWORD" || word == "UNKEYWORD") {
            // No keywords are kept: no mail has one.
            key.type = word == "KEYWORD" ? EKey::Never : EKey::All;
            return Argument(tokens, pos, word, key.strText);
        }
        if (word == "LARGER" || word == "SMALLER") {
            std::string value;
            if (!Argument(tokens, pos, word, value)) return false;
            key.type = word == "LARGER" ? EKey::Larger : EKey::Smaller;
            if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
                return Fail("bad parameter for " + word);
            key.nNumber = std::stoull(value);
            return true;
        }
        if (word == "NOT" || word == "OR") {
            key.type = word == "NOT" ? EKey::Not : EKey::Or;
            for (int n = word == "NOT" ? 1 : 2; n > 0; --n) {
                if (pos >= tokens.size()) return Fail(word == "NOT" ? "missing expression after NOT" : "incomplete OR statement");
                key.children.push_back(std::make_unique<CSearchKey>());
                if (!ParseKey(tokens, pos, *key.children.back())) return false;
            }
            return true;
        }
        if (word == "UID") {
            std::string value;
            if (!Argument(tokens, pos, word, value)) return false;
            key.type = EKey::Uid;
            if (!ParseSequenceSet(value, key.ranges)) return Fail("bad parameter for UID");
            return true;
        }
        key.type = EKey::Sequence;
        if (!ParseSequenceSet(token.text, key.ranges)) return Fail("unknown search key " + token.text.substr(0, 40));
        return true;
    }

    std::string& m_error;
    int m_nDepth = 0;
};

// What the keys need of a mail file.
void Needs(const CSearchKey& key, bool& status, bool& data) {
    switch (key.type) {
    case EKey::Before: case EKey::On: case EKey::Since: case EKey::Larger: case EKey::Smaller: status = true; break;
    case EKey::SentBefore: case EKey::SentOn: case EKey::SentSince: case EKey::Header: case EKey::Body: case EKey::Text:
        data = true;
        break;
    default: break;
    }
    for (const auto& child : key.children) Needs(*child, status, data);
}

// The day after the midnight that starts a day (daylight saving changes included).
std::time_t NextDay(std::time_t day) {
    struct tm parts {};
    localtime_r(&day, &parts);
    parts.tm_mday += 1;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// The day of a moment compared with a key's day (RFC 3501: the time of day is ignored).
bool MatchDay(EKey type, std::time_t when, std::time_t day) {
    switch (type) {
    case EKey::Before: case EKey::SentBefore: return when < day;
    case EKey::On: case EKey::SentOn: return when >= day && when < NextDay(day);
    default: return when >= day;
    }
}

bool InRanges(const std::vector<Range>& ranges, unsigned value, unsigned star) {
    for (const Range& range : ranges) {
        unsigned a = range.nFirst ? range.nFirst : star;
        unsigned b = range.nLast ? range.nLast : star;
        if (value >= std::min(a, b) && value <= std::max(a, b)) return true;
    }
    return false;
}

// A field value of bounded length (a Date), the rest dropped.
class CShortValue : public IByteSink {
public:
    void Put(const char* data, std::size_t size) override {
        std::size_t take = std::min(size, CHeaderFieldReader::kMaxName - std::min(m_text.size(), CHeaderFieldReader::kMaxName));
        m_text.append(data, take);
        m_bCut |= take < size;
    }
    // Without the line breaks of its folding and its leading blanks; false when cut.
    bool Get(std::string& value) const {
        value = UnfoldHeaderValue(m_text);
        std::size_t start = value.find_first_not_of(" \t");
        value.erase(0, start == std::string::npos ? value.size() : start);
        return !m_bCut;
    }

private:
    std::string m_text;
    bool m_bCut = false;
};

// Header bytes a search holds of a mail: most headers whole, so a mail is opened and read
// once whatever the keys.
constexpr std::size_t kHeaderHeld = 65536;

// One mail as the keys see it; the file is read on the first key that needs it, into a
// buffer that serves mail after mail.
class CSearchMail {
public:
    CSearchMail(CIMAP4MailBytes& mail, int folder, unsigned uid, unsigned seq, unsigned flags, bool status, bool data)
        : m_mail(mail), m_nFolder(folder), m_nUID(uid), m_nSeq(seq), m_nFlags(flags), m_bStatus(status), m_bData(data) {}

    bool Matches(const CSearchKey& key, unsigned highestUID, unsigned count) {
        switch (key.type) {
        case EKey::All: return true;
        case EKey::Never: return false;
        case EKey::And:
            for (const auto& child : key.children)
                if (!Matches(*child, highestUID, count)) return false;
            return true;
        case EKey::Not: return !Matches(*key.children[0], highestUID, count);
        case EKey::Or: return Matches(*key.children[0], highestUID, count) || Matches(*key.children[1], highestUID, count);
        case EKey::Flag: return (m_nFlags & key.nFlag) != 0;
        case EKey::NoFlag: return (m_nFlags & key.nFlag) == 0;
        case EKey::New: return (m_nFlags & kFlagRecent) != 0 && (m_nFlags & kFlagSeen) == 0;
        case EKey::Old: return (m_nFlags & kFlagRecent) == 0;
        case EKey::Uid: return InRanges(key.ranges, m_nUID, highestUID);
        case EKey::Sequence: return InRanges(key.ranges, m_nSeq, count);
        default: break;
        }
        if (!Load()) return false;
        switch (key.type) {
        case EKey::Before: case EKey::On: case EKey::Since: return MatchDay(key.type, m_mail.GetInternalDate(), key.date);
        case EKey::Larger: return m_mail.GetSize() > key.nNumber;
        case EKey::Smaller: return m_mail.GetSize() < key.nNumber;
        case EKey::SentBefore: case EKey::SentOn: case EKey::SentSince: {
            std::string value;
            std::time_t sent = 0;
            return FirstDate(value) && ParseHeaderDay(value.c_str(), sent) && MatchDay(key.type, sent, key.date);
        }
        case EKey::Header: {
            unsigned forms = CHeaderValueSearch::kWritten | CHeaderValueSearch::kDecoded;
            if (key.bAddresses) forms |= CHeaderValueSearch::kAddresses;
            return FieldsContain(key.strField, key.strText, forms);
        }
        case EKey::Body: return Contains(m_mail.GetHeaderSize(), key.strText);
        case EKey::Text:
            return Contains(0, key.strText) || FieldsContain("", key.strText, CHeaderValueSearch::kDecoded);
        default: return false;
        }
    }

private:
    bool Load() {
        if (m_nLoad == 0) {
            char name[32];
            std::snprintf(name, sizeof name, "%u.eml", m_nUID);
            // The start of the header block is read; the rest stays in the file, as the
            // fields are read a piece at a time.
            m_nLoad = m_mail.Load(m_nFolder, name, m_bStatus, m_bData, true, kHeaderHeld) ? 1 : 2;
        }
        return m_nLoad == 1;
    }

    // Hands the mail's bytes [offset, offset + length) to sink until done says stop.
    template <class Done>
    void Read(std::size_t offset, std::size_t length, IByteSink& sink, Done done) {
        try {
            m_mail.Read(offset, length, [&](const char* data, std::size_t n) {
                sink.Put(data, n);
                return !done();
            });
        } catch (const KVL::CFileException& e) {
            // Cut short under the reader: as far as it was read.
            KVL::GetLogger().Error("reading mail %u failed, system error %s", m_nUID,
                                   e.DescribeError().c_str());
        }
    }

    // Whether the mail from offset on holds text (ignoring case), from the bytes held and
    // then the file a piece at a time.
    bool Contains(std::size_t offset, const std::string& text) {
        CTextFinder finder(text);
        std::size_t size = static_cast<std::size_t>(m_mail.GetSize());
        Read(offset, size - std::min(offset, size), finder, [&] { return finder.IsFound(); });
        return finder.Finish();
    }

    // Walks the fields of the header block with visitor, a piece at a time.
    void ReadFields(CHeaderFieldReader::IVisitor& visitor) {
        CHeaderFieldReader reader(visitor);
        Read(0, m_mail.GetHeaderSize(), reader, [&] { return reader.IsDone(); });
        reader.Finish();
    }

    // Whether text occurs in a field of the name ("" for every field) in one of the forms.
    bool FieldsContain(const std::string& name, const std::string& text, unsigned forms) {
        struct CVisitor : CHeaderFieldReader::IVisitor {
            const std::string& name;
            const std::string& text;
            unsigned forms;
            std::optional<CHeaderValueSearch> value;
            bool found = false;
            CVisitor(const std::string& n, const std::string& t, unsigned f) : name(n), text(t), forms(f) {}
            IByteSink* StartField(std::string_view field) override {
                if (!name.empty() && (field.size() != name.size() ||
                                      strncasecmp(field.data(), name.c_str(), name.size()) != 0))
                    return nullptr;
                value.emplace(text, forms);
                return &*value;
            }
            bool EndField() override {
                found = value->Finish();
                return !found;
            }
        } visitor(name, text, forms);
        ReadFields(visitor);
        return visitor.found;
    }

    // The value of the first Date field; false when there is none or it is too long to be one.
    bool FirstDate(std::string& value) {
        struct CVisitor : CHeaderFieldReader::IVisitor {
            std::optional<CShortValue> value;
            IByteSink* StartField(std::string_view field) override {
                if (field.size() != 4 || strncasecmp(field.data(), "Date", 4) != 0) return nullptr;
                value.emplace();
                return &*value;
            }
            bool EndField() override { return false; }
        } visitor;
        ReadFields(visitor);
        return visitor.value && visitor.value->Get(value);
    }

    CIMAP4MailBytes& m_mail;
    int m_nFolder;
    unsigned m_nUID, m_nSeq, m_nFlags;
    bool m_bStatus, m_bData;
    int m_nLoad = 0;  // 1 loaded, 2 failed
};

}  // namespace

void CIMAP4Command_Search::Execute() {
    const char* command = m_bUid ? "UID SEARCH" : "SEARCH";
    std::size_t pos = 0;
    char text[300];
    if (ArgCount() >= 1 && m_args[0].kind == EIMAP4TokenKind::Atom && strcasecmp(m_args[0].text.c_str(), "CHARSET") == 0) {
        std::string charset;
        if (!GetString(1, charset)) {
            std::snprintf(text, sizeof text, "BAD %s failed, parse error: missing parameter for CHARSET", command);
            Reply(text);
            return;
        }
        // Substring tests on bytes serve ASCII and UTF-8 alike.
        if (strcasecmp(charset.c_str(), "US-ASCII") != 0 && strcasecmp(charset.c_str(), "UTF-8") != 0) {
            std::snprintf(text, sizeof text, "NO [BADCHARSET (US-ASCII UTF-8)] %s failed, charset not supported", command);
            Finish(text, false);
            return;
        }
        pos = 2;
    }
    CSearchKey keys;
    std::string error;
    if (pos >= m_args.size()) error = "missing search keys";
    else CSearchParser(error).ParseList(m_args, pos, keys);
    if (!error.empty()) {
        KVL::GetLogger().Error("SEARCH-Parse-Error: %s", KVL::EscapeLogText(error.c_str()).GetBuffer());
        std::snprintf(text, sizeof text, "BAD %s failed, parse error: %s", command,
                      KVL::EscapeLogText(error.c_str()).GetBuffer());
        Reply(text);
        return;
    }
    bool status = false, data = false;
    Needs(keys, status, data);
    CIMAP4MailboxWrapper* view = m_session.GetView();
    CMailFolder folder(status || data ? view->GetMailbox() : nullptr);
    if ((status || data) && folder.Get() < 0) {
        std::snprintf(text, sizeof text, "NO %s failed, can't load mail", command);
        Reply(text);
        return;
    }
    CIMAP4MailBytes bytes;  // its buffer serves mail after mail
    std::vector<unsigned> uids = view->GetUIDs();
    unsigned highest = uids.empty() ? 0 : uids.back();
    std::string out = "* SEARCH";
    for (std::size_t i = 0; i < uids.size(); ++i) {
        unsigned seq = static_cast<unsigned>(i + 1);
        CSearchMail mail(bytes, folder.Get(), uids[i], seq, view->GetFlags(uids[i]), status, data);
        if (!mail.Matches(keys, highest, static_cast<unsigned>(uids.size()))) continue;
        std::snprintf(text, sizeof text, " %u", m_bUid ? uids[i] : seq);
        out += text;
    }
    out += "\r\n";
    std::snprintf(text, sizeof text, "OK %s completed", command);
    Finish(text, false, out);
}
