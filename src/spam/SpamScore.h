// The scoring state of one filter run: the evidence products S (spam) and H (ham), the
// reasons for the spam report, and the weight rule every weighted rule goes through.
#pragma once
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "spam/SpamRuleTable.h"

namespace KVL {
class CConfigFile;
}

// printf into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);

class CSpamScore {
public:
    using Printer = std::function<void(const std::string&)>;

    // Weights are read from config right before each rule; lines go to print.
    CSpamScore(const KVL::CConfigFile& config, Printer print, bool verbose);

    // The rule's weight when it is switched on; a weight of exactly 0.5, below 0, above 1
    // or not a number switches it off.
    bool GetWeight(const CSpamRule& rule, double& weight) const;
    static bool IsActiveWeight(double weight);
    // Applies the weight, notes the reason and prints the line; the arguments fill the
    // "%s" of both texts.
    void Fire(const CSpamRule& rule, double weight, ...);
    // Evidence from outside the rule table (the word filter).
    void Apply(double weight, const std::string& reason, const std::string& line);
    // A heading or zone line, printed only with "-v".
    void Verbose(const std::string& text) const;
    void Print(const std::string& text) const { m_print(text); }

    double GetProbability() const { return m_dSpam / (m_dSpam + m_dHam); }
    const KVL::CConfigFile& Config() const { return m_config; }

    double m_dSpam = 1.0;
    double m_dHam = 1.0;
    std::vector<std::string> m_reasons;

private:
    const KVL::CConfigFile& m_config;
    Printer m_print;
    bool m_bVerbose;
};
