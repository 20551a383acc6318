// Reading the per-session settings, with the older flat keys as defaults.
#include "dranmoor/SMTPSettings.h"

#include <climits>

namespace {

// A size in kilobytes as bytes; sizes beyond what an int holds are no limit worth keeping.
int KilobytesToBytes(int kb) {
    // Zero or a negative size gives 0. The default 1024 KB gives 1,048,576 bytes. Anything above
    // INT_MAX/1024 (2,097,151 KB) is capped at INT_MAX instead of overflowing.
    if (kb <= 0) return 0;
    if (kb > INT_MAX / 1024) return INT_MAX;
    return kb * 1024;
}

}  // namespace

// Both bounds are inclusive: 30 becomes 60, 5000 becomes 1200, and the default 90 is kept.
int CSMTPSessionSettings::ClampTimeOut(int seconds) {
    if (seconds <= 60) return 60;
    if (seconds >= 1200) return 1200;
    return seconds;
}

void CSMTPSessionSettings::Read(const KVL::CConfigFile& config) {
    nTimeOut = ClampTimeOut(config.GetInt("TimeOut", 90));
    nDebugLogging = config.GetInt("DebugLogging", 0);
    bTrafficLogging = config.GetInt("TrafficLogging", 1) != 0;
    bAuthRequireSecurity = config.GetInt("Auth.RequireSecurity", 0) != 0;
    // The two-key form reads the newer key first, with the older flat key as its default.
    bAuthExternal = config.GetInt("Auth.External", "ExternalAuth", 0) != 0;
    nErrorDelay = config.GetInt("Error.Delay", 3000);
    // The fallback chain is LoginDelay, then Error.Delay; with only Error.Delay 2000 set, both
    // delays are 2000 ms.
    nAuthErrorDelay = config.GetInt("Auth.Error.Delay", config.GetInt("LoginDelay", nErrorDelay));
    nMailCountMax = config.GetInt("Mail.Count.Max", 0);
    nMaxSize = KilobytesToBytes(config.GetInt("Mail.Size.Max", "MaxSize", 1024));
    nMaxSizeSum = KilobytesToBytes(config.GetInt("Mail.Size.Max.Sum", "MaxCumuSize", 0));
    nMaxHops = config.GetInt("MaxHops", 15);
    nBadRcptLimit = config.GetInt("Rcpt.To.Unknown.Limit", 0);
    // This must be read after nErrorDelay, whose value is its default.
    nBadRcptDelay = config.GetInt("Rcpt.To.Unknown.Delay", nErrorDelay);
    bBadRcptDisconnect = config.GetInt("Rcpt.To.Unknown.Disconnect", 0) != 0;
    nErrorLimitHard = config.GetInt("Error.Limit.Hard", 0);
    nErrorLimitTemp = config.GetInt("Error.Limit.Temp", 0);
    nErrorLimit = config.GetInt("Error.Limit", 0);
}
