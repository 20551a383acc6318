// The settings an SMTP session reads from the configuration when it starts: a reload
// changes them for new sessions only.
#pragma once
#include "kvl/CConfigFile.h"

struct CSMTPSessionSettings {
    int nTimeOut = 90;  // seconds, clamped to 60..1200
    int nDebugLogging = 0;
    bool bTrafficLogging = true;
    bool bAuthRequireSecurity = false;
    bool bAuthExternal = false;
    int nErrorDelay = 3000;      // ms slept before a refusal
    int nAuthErrorDelay = 3000;  // ms after a failed login
    int nMailCountMax = 0;
    int nMaxSize = 1024 * 1024;  // bytes; 0 = no limit
    int nMaxSizeSum = 0;         // bytes; 0 = no limit
    int nMaxHops = 15;
    int nBadRcptLimit = 0;
    int nBadRcptDelay = 3000;
    bool bBadRcptDisconnect = false;
    int nErrorLimitHard = 0;
    int nErrorLimitTemp = 0;
    int nErrorLimit = 0;

    void Read(const KVL::CConfigFile& config);
    static int ClampTimeOut(int seconds);
};
