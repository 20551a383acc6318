// Parsing of protocol lists into version ranges.
#include "kvl/CProtocolRange.h"

#include <openssl/ssl.h>

#include "kvl/CConfigFile.h"
#include "kvl/CList.h"
#include "kvl/CLogger.h"
#include "kvl/CSimpleString.h"

namespace KVL {

namespace {
// One entry per accepted name. A minVersion of 0 marks a name that is refused with a warning.
struct ProtocolName {
    const char* name;
    int minVersion;  // 0: a protocol that is no longer offered
    int maxVersion;
};

// TLS1_2 and TLS1_3 name the same range: a peer that can do 1.3 gets 1.3.
const ProtocolName g_protocols[] = {
    {"PCT", 0, 0},
    {"PCT1", 0, 0},
    {"SSL2", 0, 0},
    {"SSL3", 0, 0},
    {"TLS1_0", TLS1_VERSION, TLS1_VERSION},
    {"TLS1_1", TLS1_1_VERSION, TLS1_1_VERSION},
    {"TLS1_2", TLS1_2_VERSION, TLS1_3_VERSION},
    {"TLS1_3", TLS1_2_VERSION, TLS1_3_VERSION},
};
}  // namespace

namespace {
CProtocolRange MapProtocolNames(CList<CSimpleString>& pieces) {
    CProtocolRange range;
    for (CList<CSimpleString>::CIterator it(pieces); it.HasNext();) {
        CSimpleString piece = it.Next();
        // The piece is upper-cased so that the comparison with the upper-case table ignores case.
        piece.MakeUpper();
        for (const ProtocolName& p : g_protocols) {
            if (piece != p.name) continue;
            if (p.minVersion == 0) {
                GetLogger().Warning("CipherProtocols: %s is no longer supported and is ignored", p.name);
                break;
            }
            // A minimum of 0 means nothing has matched yet. Together the two lines take the union
            // of the bounds, so "TLS1_0,TLS1_2" gives TLS1_0 to TLS1_3, which also admits 1.1.
            if (range.m_nMinVersion == 0 || p.minVersion < range.m_nMinVersion) range.m_nMinVersion = p.minVersion;
            if (p.maxVersion > range.m_nMaxVersion) range.m_nMaxVersion = p.maxVersion;
            // Each piece matches at most one table entry, so the scan stops at the first match.
            break;
        }
    }
    return range;
}
}  // namespace

CProtocolRange ParseCipherProtocols(const char* text) {
    CList<CSimpleString> pieces;
    // A null text leaves the list empty, and the empty list maps to the default range.
    if (text) SplitString(text, ",", pieces, false);
    return MapProtocolNames(pieces);
}

CProtocolRange GetCipherProtocols() {
    CList<CSimpleString> pieces;
    // The same mapping as ParseCipherProtocols, with the pieces taken from the configuration list
    // instead of from text.
    GetConfig().GetList("CipherProtocols", pieces, nullptr);
    return MapProtocolNames(pieces);
}

}  // namespace KVL
