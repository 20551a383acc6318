// Routing of datagrams to log files by facility and severity.
#include "quarnel/SyslogRouting.h"

#include <cstdlib>
#include <ctime>

#include "common/Defaults.h"
#include "kvl/CFile.h"
#include "kvl/CSysLog.h"
#include "kvl/ILogDestination.h"

namespace Syslog {

namespace {
// The size of the file name buffer; a longer expansion gives no name.
constexpr std::size_t kMaxFileName = 128;
// Facility indexes of the suite's table; from here on there is no name.
constexpr int kFacilityCount = 24;
}  // namespace

KVL::CString GetDefaultPattern() { return KVL::CString(Defaults::kSyslogFolder) + "/syslog_%Y%m%d.log"; }

int ParsePriority(const char* text) {
    if (text == nullptr || text[0] == 0 || text[1] == 0) return 0;
    return std::atoi(text + 1);
}

const char* FacilityName(int priority) {
    int index = priority >> 3;
    if (index < 0 || index >= kFacilityCount) return "*";
    return KVL::CSysLog::FacilityName(index * 8);
}

const char* SeverityName(int priority) { return KVL::GetLogLevelName(priority & 7); }

KVL::CString ChoosePattern(const KVL::CConfigFile& config, const char* facility, const char* severity) {
    KVL::CString pattern = GetDefaultPattern();
    KVL::CString keys[] = {
        "*.*",
        KVL::CString(facility) + ".*",
        KVL::CString("*.") + severity,
        KVL::CString(facility) + "." + severity,
    };
    // Each key takes the pattern chosen so far as its default, so the last one present wins.
    for (const KVL::CString& key : keys) pattern = config.GetString(key, pattern);
    return KVL::CFile::NormalizePath(pattern);
}

KVL::CString ExpandPattern(const char* pattern, std::int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    struct tm local {};
    if (pattern == nullptr || *pattern == 0 || localtime_r(&t, &local) == nullptr) return KVL::CString();
    char name[kMaxFileName];
    std::size_t n = std::strftime(name, sizeof name, pattern, &local);
    return n == 0 ? KVL::CString() : KVL::CString(name, static_cast<unsigned>(n));
}

}  // namespace Syslog
