// The version the spam programs show in their banners.
#pragma once

inline constexpr int kSpamVersionMajor = 5;
inline constexpr int kSpamVersionMinor = 0;
inline constexpr int kSpamVersionBuild = 6003;
inline constexpr int kSpamVersionRevision = 1;
