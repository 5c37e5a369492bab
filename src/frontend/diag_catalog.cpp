// The diagnostic catalogue look-ups and the analysis options: names to codes
// and back, the defaults, and disabling a warning by name or number.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frontend/diagnostics.h"

namespace pelkor {

namespace {

// Takes the wide type so that a parsed number is compared before it is narrowed: 4294967297 must
// not pass as code 1.
bool IsCatalogueCode(long long code) {
    for (const DiagnosticName& row : DIAGNOSTIC_CATALOGUE)
        if (static_cast<long long>(row.code) == code) return true;
    return false;
}

}  // namespace

AnalysisOptions* InitAnalysisOptions(AnalysisOptions* options) {
    if (options) *options = DEFAULT_ANALYSIS_OPTIONS;
    return options;
}

// Tries the text as a name, then as a whole decimal number that the catalogue holds; anything else
// gives -1.
int32_t DiagnosticCodeFromName(const char* text) {
    if (!text || !*text) return -1;
    for (const DiagnosticName& row : DIAGNOSTIC_CATALOGUE)
        if (std::strcmp(row.name, text) == 0) return static_cast<int32_t>(row.code);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return -1;
    if (value <= 0 || !IsCatalogueCode(value)) return -1;
    return static_cast<int32_t>(value);
}

const char* DiagnosticCodeName(int32_t code) {
    for (const DiagnosticName& row : DIAGNOSTIC_CATALOGUE)
        if (static_cast<int32_t>(row.code) == code) return row.name;
    return nullptr;
}

bool DisableWarningByName(AnalysisOptions* options, const char* text) {
    if (!options) return false;
    int32_t code = DiagnosticCodeFromName(text);
    // Also turns away the -1 of an unknown name. The range keeps the shift below within 0 to 63:
    // FIRST_WARNING_CODE + 3 sets bit 3, the value 8.
    if (code < FIRST_WARNING_CODE || code > FIRST_WARNING_CODE + 63) return false;
    options->disabledWarnings |= uint64_t(1) << (code - FIRST_WARNING_CODE);
    return true;
}

}  // namespace pelkor
