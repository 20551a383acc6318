// The table of failed TLS handshakes stays within its size.
#include <string>

#include <gtest/gtest.h>

#include "common/TlsFailures.h"

TEST(TlsFailures, FullTableDropsAddressesBelowTheLimitFirst) {
    CTlsFailures table(3);
    for (int i = 0; i < 3; ++i) table.Count("192.0.2.1");
    table.Count("192.0.2.2");
    table.Count("192.0.2.3");
    EXPECT_EQ(table.Get("192.0.2.1"), 3u);
    EXPECT_EQ(table.Get("192.0.2.2"), 1u);
    table.Count("192.0.2.2");  // a known address never empties the table
    EXPECT_EQ(table.GetCount(), 3);

    table.Count("192.0.2.4");  // full: the addresses below the limit go
    EXPECT_EQ(table.GetCount(), 2);
    EXPECT_EQ(table.Get("192.0.2.1"), 3u);
    EXPECT_EQ(table.Get("192.0.2.2"), 0u);
    EXPECT_EQ(table.Get("192.0.2.4"), 1u);

    // Full of addresses at the limit: the table starts again.
    CTlsFailures blocked(2);
    for (const char* a : {"192.0.2.1", "192.0.2.2"})
        for (int i = 0; i < 3; ++i) blocked.Count(a);
    blocked.Count("192.0.2.3");
    EXPECT_EQ(blocked.GetCount(), 1);
    EXPECT_EQ(blocked.Get("192.0.2.3"), 1u);
}
