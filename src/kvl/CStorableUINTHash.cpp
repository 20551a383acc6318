// Reading and writing the lines of number map files.
#include "kvl/CStorableUINTHash.h"

#include <climits>
#include <cstdlib>

#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"

namespace KVL {

// Comments are kept and ':' separates key from value, unless a derived class changes these two
// fields.
CStorableUINTHash::CStorableUINTHash()
    : CStorableContainer("CStorableUINTHash"), m_bKeepComments(true), m_chSeparator(':') {}

CStorableUINTHash::~CStorableUINTHash() = default;

// The base accepts every pair; ReadLine consults it only for keys not yet in the table.
bool CStorableUINTHash::ValidatePair(unsigned, unsigned) { return true; }

// Null text, or text without leading digits, gives 0 because strtoll then returns 0.
unsigned CStorableUINTHash::ParseNumber(const char* text) {
    long long n = std::strtoll(text ? text : "", nullptr, 10);
    // Negative numbers as they were printed ("%d" of a large key) come back unchanged.
    if (n < INT_MIN) n = INT_MIN;
    // Above the unsigned range the result saturates: "5000000000" yields 4294967295.
    if (n > static_cast<long long>(UINT_MAX)) n = UINT_MAX;
    return static_cast<unsigned>(n);
}

// Every line that survives is kept in lines so Save can rewrite the file in the same order; pair
// lines also fill table.
void CStorableUINTHash::ReadLine(CSimpleString& line, CHashMap<unsigned, unsigned>& table,
                                 CList<CSimpleString>& lines) {
    line.Trim();
    // Only the part LeftOf('#') returns is searched for the separator, so a separator inside a
    // comment does not make a pair.
    CSimpleString text = line.LeftOf('#');
    int sep = text.Find(m_chSeparator);
    if (sep >= 0) {
        CSimpleString keyText = text.Left(static_cast<unsigned>(sep));
        CSimpleString valueText = text.Mid(static_cast<unsigned>(sep + 1));
        keyText.Trim();
        valueText.Trim();
        unsigned key = ParseNumber(keyText), value = ParseNumber(valueText);
        // The first line for a key wins: a repeated key, or a pair the validator rejects, returns
        // before AddTail, so that line is gone from the next save as well.
        if (table.FindNode(key) != nullptr || !ValidatePair(key, value)) return;
        table.SetAt(key, value);
    }
    // Lines without a separator, such as blanks and comments, are kept too so that saving can
    // reproduce them.
    lines.AddTail(line);
}

// Rewrites the stored lines in order with current values, then appends keys that had no line;
// remaining holds the keys still to write, so each key is written once and a key deleted since
// loading loses its line.
void CStorableUINTHash::WriteEntries(CBufferedStreamWriter& writer) {
    CHashMap<unsigned, bool> remaining(false);
    {
        CAutoLock lock(this);
        // The keys are copied under the map's lock so the writing below does not hold it.
        for (CIterator it = GetIterator(); it.HasNext(); it.Advance()) remaining.SetAt(it.GetKey(), true);
    }
    // Writes one pair; keyText is the key as the old line had it, or null for a new key.
    auto writePair = [&](unsigned key, const char* keyText, const CSimpleString& comment) {
        unsigned value = 0;
        if (!Lookup(key, value)) {
            CSimpleString shown;
            if (keyText) shown = keyText;
            else shown.Format("%d", static_cast<int>(key));
            GetLogger().Warning("CStorableUINTHash::Save: no value for key \"%s\" found at %s:%d, this is normally "
                                "impossible",
                                shown.GetBuffer(), "KVL/CStorableUINTHash", __LINE__);
            return;
        }
        CSimpleString text;
        // New keys are printed with "%d", so 4000000000 appears as -294967296, which ParseNumber
        // reads back as 4000000000.
        if (keyText == nullptr)
            text.Format("%d%c %d", static_cast<int>(key), m_chSeparator, static_cast<int>(value));
        else if (m_bKeepComments && !comment.IsEmpty())
            text.Format("%s%c %d\t%s", keyText, m_chSeparator, static_cast<int>(value), comment.GetBuffer());
        else
            text.Format("%s%c %d", keyText, m_chSeparator, static_cast<int>(value));
        writer.WriteLine(text);
    };
    {
        CAutoLock linesLock(m_lstLines);
        CSimpleString text, comment;
        for (CList<CSimpleString>::CIterator it(m_lstLines); it.HasNext(); it.Advance()) {
            CStorableFile::SplitComment(it.Current(), text, comment);
            int sep = text.Find(m_chSeparator);
            if (sep < 0) {
                // A line without a separator is written only as its comment part, and only when
                // comments are kept.
                if (m_bKeepComments) writer.WriteLine(comment);
                continue;
            }
            CSimpleString keyText = text.Left(static_cast<unsigned>(sep));
            keyText.Trim();
            unsigned key = ParseNumber(keyText);
            CAutoLock lock(remaining);
            // A key already written by an earlier line, or no longer in the map, is absent here,
            // so its line is dropped.
            if (remaining.FindNode(key) != nullptr) {
                remaining.RemoveKey(key);
                writePair(key, keyText, comment);
            }
        }
    }
    // What is left are keys added since loading; they go at the end, in the map's iteration order,
    // without comment.
    for (auto it = remaining.GetIterator(); it.HasNext(); it.Advance()) writePair(it.GetKey(), nullptr, CSimpleString());
}

}  // namespace KVL
