// The service extensions a server offers in its answer to EHLO: each line after the first
// names one keyword and its parameters, separated by blanks (keywords and AUTH mechanisms
// in any case). AUTH takes its mechanisms as parameters, or in the older form
// "AUTH=LOGIN PLAIN".
#pragma once

struct CSMTPExtensions {
    bool m_bStartTLS = false;
    bool m_bAuth = false;
    bool m_bAuthCramSha1 = false;
    bool m_bAuthCramMd5 = false;
    bool m_bAuthPlain = false;
    bool m_bAuthLogin = false;
    bool m_bSize = false;
    bool m_b8BitMime = false;

    // reply: the EHLO reply as CSMTPClient keeps it, every line followed by "\n".
    static CSMTPExtensions Parse(const char* reply);
};
