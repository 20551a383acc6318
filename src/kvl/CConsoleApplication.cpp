// The console-application object registers itself so that the entry point finds it.
#include "kvl/CConsoleApplication.h"

#include <cstdio>

namespace KVL {

namespace {
CConsoleApplication* g_pConsoleApplication = nullptr;
}

CConsoleApplication::CConsoleApplication() { g_pConsoleApplication = this; }

CConsoleApplication::~CConsoleApplication() {
    if (g_pConsoleApplication == this) g_pConsoleApplication = nullptr;
}

CConsoleApplication* CConsoleApplication::GetInstance() { return g_pConsoleApplication; }

void CConsoleApplication::PrintBanner(const char* banner) const {
    if (banner == nullptr || IsSilent()) return;
    std::fputs(banner, stdout);
    std::fflush(stdout);
}

}  // namespace KVL
