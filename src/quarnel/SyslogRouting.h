// Which file a datagram goes to: its priority, the suite's facility and severity names,
// and the routing keys of the configuration that name a file pattern for them.
#pragma once
#include <cstdint>

#include "kvl/CConfigFile.h"
#include "kvl/CSimpleString.h"

namespace Syslog {

// The pattern when no routing key is set: one file a day in the log folder.
KVL::CString GetDefaultPattern();

// The number after the first character of the text, read as atoi reads it ("<27> ..."
// gives 27; the first character need not be "<"); 0 for a text shorter than two bytes.
int ParsePriority(const char* text);
// The suite's facility name of priority >> 3: "" for 0 and 11..15, "*" from 24 on and
// for negative priorities.
const char* FacilityName(int priority);
// "emergency" .. "debug" for priority & 7.
const char* SeverityName(int priority);

// The file pattern for a facility and severity: the most specific key present wins
// ("mail.error" over "*.error" over "mail.*" over "*.*" over the default). Backslashes of
// a configured pattern become "/".
KVL::CString ChoosePattern(const KVL::CConfigFile& config, const char* facility, const char* severity);

// The pattern expanded by strftime with the local time of now; empty when the
// expansion fails or does not fit the name buffer.
KVL::CString ExpandPattern(const char* pattern, std::int64_t now);

}  // namespace Syslog
