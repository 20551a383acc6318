// The delivery agent's name and version as its log lines, usage text and Received
// headers print them.
#pragma once

namespace Feltrane {
inline constexpr const char* kDisplayName = "Tolvane Mail Delivery Agent";
inline constexpr const char* kServiceName = "Feltrane";
inline constexpr const char* kConfigFile = "feltrane.cfg";
inline constexpr int kVersionMajor = 5;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionBuild = 6003;
inline constexpr int kVersionRevision = 1;
inline constexpr const char* kVersionSuffix = "";
}  // namespace Feltrane

// printf arguments of "%d.%02d.%04d.%d%s".
#define FELTRANE_VERSION_ARGS                                                                         \
    Feltrane::kVersionMajor, Feltrane::kVersionMinor, Feltrane::kVersionBuild, Feltrane::kVersionRevision, \
        Feltrane::kVersionSuffix
