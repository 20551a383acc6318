// The TLS protocol versions a socket may use, as set by the "CipherProtocols" setting.
#pragma once

namespace KVL {

// Lowest and highest protocol version (TLS1_VERSION ... TLS1_3_VERSION); 0 and 0 leave the
// choice to the TLS library's defaults.
struct CProtocolRange {
    int m_nMinVersion = 0;
    int m_nMaxVersion = 0;

    bool IsDefault() const { return m_nMinVersion == 0 && m_nMaxVersion == 0; }
    bool operator==(const CProtocolRange&) const = default;
};

// Maps a comma-separated list of protocol names (SSL2, SSL3, PCT, TLS1_0, TLS1_1, TLS1_2,
// TLS1_3; case ignored, pieces not trimmed) to a version range. Unknown names are ignored;
// SSL2, SSL3 and PCT are refused with a warning; TLS 1.3 is allowed wherever TLS 1.2 is.
// A null or empty text, or one that names no usable protocol, gives the default range.
CProtocolRange ParseCipherProtocols(const char* text);

// The list setting "CipherProtocols" of the program's configuration, mapped the same way
// (what the servers use for their TLS listeners and STARTTLS).
CProtocolRange GetCipherProtocols();

}  // namespace KVL
