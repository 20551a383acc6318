// Base of the console programs: one global object per program whose Run does the work.
#pragma once
#include "kvl/CProcess.h"

namespace KVL {

class CConsoleApplication : public CProcess {
public:
    CConsoleApplication();
    ~CConsoleApplication() override;

    // The program's console-application object; null when there is none.
    static CConsoleApplication* GetInstance();

    // "-s" on the command line: no banner.
    bool IsSilent() const { return HasOption("-s"); }
    // "-?" or "/?" anywhere on the command line.
    bool WantsUsage() const { return HasOption("-?") || HasOption("/?"); }
    // Prints the program's banner on standard output unless "-s" is given.
    void PrintBanner(const char* banner) const;
};

}  // namespace KVL
