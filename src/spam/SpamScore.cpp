// The weight rule and the evidence products.
#include "spam/SpamScore.h"

#include <cstdio>

#include "kvl/CConfigFile.h"

// The first pass measures the result on a copy, because vsnprintf consumes its va_list. A
// formatting error or an empty result gives an empty string.
std::string FormatTextV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatTextV(format, args);
    va_end(args);
    return out;
}

CSpamScore::CSpamScore(const KVL::CConfigFile& config, Printer print, bool verbose)
    : m_config(config), m_print(std::move(print)), m_bVerbose(verbose) {}

// A weight of 0.5 would scale S and H alike and leave GetProbability unchanged, so it counts as
// switched off.
bool CSpamScore::IsActiveWeight(double weight) {
    // Written so that NaN fails every comparison and counts as switched off.
    return weight >= 0.0 && weight <= 1.0 && weight != 0.5;
}

bool CSpamScore::GetWeight(const CSpamRule& rule, double& weight) const {
    weight = m_config.GetDouble(rule.key, rule.weight);
    return IsActiveWeight(weight);
}

void CSpamScore::Apply(double weight, const std::string& reason, const std::string& line) {
    // Starting from 1 and 1, a weight of 0.9 gives S = 0.9 and H = 0.1, so a probability of 0.9. A
    // weight of exactly 1 or 0 zeroes H or S for the rest of the run.
    m_dSpam *= weight;
    m_dHam *= 1.0 - weight;
    m_reasons.push_back(reason);
    m_print(line);
}

void CSpamScore::Fire(const CSpamRule& rule, double weight, ...) {
    va_list args;
    va_start(args, weight);
    va_list again;
    // The copy lets the line format read the same arguments from the first one, just as the reason
    // format did.
    va_copy(again, args);
    std::string reason = FormatTextV(rule.reason, args);
    std::string line = FormatTextV(rule.line, again);
    va_end(again);
    va_end(args);
    Apply(weight, reason, line);
}

void CSpamScore::Verbose(const std::string& text) const {
    if (m_bVerbose) m_print(text);
}
