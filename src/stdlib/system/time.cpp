// The Time module: the clocks, Unix time arithmetic, and the conversion of
// Unix time to and from UTC calendar fields and text.  The calendar is the
// proleptic Gregorian one computed here (days to civil dates and back), never
// the system's time-zone machinery; only TimeZoneOffsetMins reads the local
// zone.
#include <ctime>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/modules.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int FORMAT_PATTERN_MAX = 128;
constexpr int FORMAT_OUTPUT = 512;

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since 1970-01-01 of a civil date (month 1..12; any day, so that day 0
// is the last day of the previous month): 400-year eras of 146,097 days with
// years starting in March.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The UTC breakdown of a Unix time; false when the year minus 1900 does not
// fit a 32-bit integer.
bool SecondsToUtcTime(int64_t seconds, std::tm* out) {
    static constexpr int kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                                 181, 212, 243, 273, 304, 334};
    const int64_t days = FloorDiv(seconds, SECONDS_PER_DAY);
    // In 0..86399; computed on words, since days x 86,400 may pass the Int range.
    const int64_t second = int64_t(uint64_t(seconds) - uint64_t(days) * uint64_t(SECONDS_PER_DAY));
    const int64_t shifted = days + 719468;
    const int64_t era = FloorDiv(shifted, 146097);
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return false;
    *out = std::tm{};
    out->tm_sec = int(second % 60);
    out->tm_min = int(second / 60 % 60);
    out->tm_hour = int(second / 3600);
    out->tm_mday = int(day);
    out->tm_mon = int(month - 1);
    out->tm_year = int(year - 1900);
    int64_t weekday = (days + 4) % 7;
    out->tm_wday = int(weekday < 0 ? weekday + 7 : weekday);
    out->tm_yday =
        kDaysBeforeMonth[month - 1] + int(day) - 1 + (month > 2 && IsLeapYear(year) ? 1 : 0);
    out->tm_isdst = 0;
    out->tm_zone = "UTC";
    return true;
}

// Unix time of broken-down fields read as UTC (the fields may be out of range).
int64_t UtcFieldsToSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                           int64_t second) {
    return DaysFromCivil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
}

Value TimeNow(Value*, int) { return MakeInt(int64_t(std::time(nullptr))); }
Value TimeMillis(Value*, int) { return MakeInt(int64_t(GetMonotonicMs())); }
Value TimeNowMillis(Value*, int) { return MakeInt(int64_t(GetRealtimeMs())); }
Value TimeTicks(Value*, int) { return MakeInt(GetMonotonicNs()); }
Value TimeTicksToMs(Value* args, int) { return MakeFloat(double(ValueToInt(args[0])) / 1e6); }
Value TimeTicksToUs(Value* args, int) { return MakeFloat(double(ValueToInt(args[0])) / 1e3); }

const char* NamedOutputPattern(const char* format) {
    if (std::strcmp(format, "short") == 0) return "%Y-%m-%d";
    if (std::strcmp(format, "time") == 0) return "%H:%M:%S";
    if (std::strcmp(format, "iso") == 0) return "%Y-%m-%dT%H:%M:%SZ";
    if (std::strcmp(format, "long") == 0 || std::strcmp(format, "log") == 0)
        return "%Y-%m-%d %H:%M:%S";
    return format;
}

Value TimeFormat(Value* args, int count) {
    const char* format = count > 1 && IsString(args[1]) ? StringBytes(AsCell(args[1])) : "long";
    if (std::strlen(format) > FORMAT_PATTERN_MAX) return NilValue();
    format = NamedOutputPattern(format);
    if (!format[0]) return EmptyStringValue();
    std::tm fields;
    if (!SecondsToUtcTime(ValueToInt(args[0]), &fields)) return NilValue();
    char text[FORMAT_OUTPUT];
    const size_t n = std::strftime(text, sizeof text, format, &fields);
    if (n == 0) return NilValue();
    return NewStringLazyHash(text, uint32_t(n));
}

// Exactly "YYYY-MM-DDTHH:MM:SS" with an optional single trailing 'Z'; the
// fields in range (the day is not compared with the month's length).
bool ParseIsoExact(const char* text, int64_t* out) {
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd";
    const size_t length = std::strlen(text);
    if (length != 19 && !(length == 20 && text[19] == 'Z')) return false;
    for (int i = 0; i < 19; i++) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    auto number = [text](int at, int digits) {
        int64_t n = 0;
        for (int i = 0; i < digits; i++) n = n * 10 + (text[at + i] - '0');
        return n;
    };
    const int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int64_t hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    *out = UtcFieldsToSeconds(year, month, day, hour, minute, second);
    return true;
}

const char* NamedInputPattern(const char* format) {
    if (std::strcmp(format, "ISO") == 0) return "%Y-%m-%dT%H:%M:%S";
    if (std::strcmp(format, "RFC") == 0) return "%a, %d %b %Y %H:%M:%S";
    if (std::strcmp(format, "DATE_ONLY") == 0) return "%Y-%m-%d";
    return format;
}

Value TimeParse(Value* args, int count) {
    if (!IsString(args[0])) return NilValue();
    const char* text = StringBytes(AsCell(args[0]));
    const char* format = count > 1 && IsString(args[1]) ? StringBytes(AsCell(args[1])) : "ISO";
    int64_t seconds;
    if (std::strcmp(format, "ISO") == 0 && ParseIsoExact(text, &seconds)) return MakeInt(seconds);
    std::tm fields = {};
    if (!strptime(text, NamedInputPattern(format), &fields)) return NilValue();
    return MakeInt(UtcFieldsToSeconds(int64_t(fields.tm_year) + 1900, int64_t(fields.tm_mon) + 1,
                                      fields.tm_mday, fields.tm_hour, fields.tm_min,
                                      fields.tm_sec));
}

// time + n units: the product as a double within +-9e18, truncated, added
// without overflow; nil otherwise (NaN included).
Value AddUnits(Value* args, double unit) {
    const double product = ValueToFloat(args[1]) * unit;
    if (!(product >= -9e18 && product <= 9e18)) return NilValue();
    int64_t sum;
    if (__builtin_add_overflow(ValueToInt(args[0]), int64_t(product), &sum)) return NilValue();
    return MakeInt(sum);
}

Value TimeAddSeconds(Value* args, int) { return AddUnits(args, 1); }
Value TimeAddMinutes(Value* args, int) { return AddUnits(args, 60); }
Value TimeAddHours(Value* args, int) { return AddUnits(args, 3600); }
Value TimeAddDays(Value* args, int) { return AddUnits(args, 86400); }
Value TimeAddWeeks(Value* args, int) { return AddUnits(args, 604800); }

Value TimeDiffDays(Value* args, int) {
    // The difference of two Ints may not fit one.
    const __int128 difference = __int128(ValueToInt(args[0])) - ValueToInt(args[1]);
    return MakeInt(int64_t(difference / SECONDS_PER_DAY));
}

// A field of the UTC breakdown, nil when the time cannot be broken down.
template <int std::tm::*Field, int Offset>
Value UtcField(Value* args, int) {
    std::tm fields;
    if (!SecondsToUtcTime(ValueToInt(args[0]), &fields)) return NilValue();
    return MakeInt(int64_t(fields.*Field) + Offset);
}

Value TimeFromMillis(Value* args, int) { return MakeInt(ValueToInt(args[0]) / 1000); }
// Wraps on overflow, as a plain multiplication of 64-bit words would.
Value TimeToMillis(Value* args, int) {
    return MakeInt(int64_t(uint64_t(ValueToInt(args[0])) * 1000u));
}

Value TimeZoneOffsetMins(Value* args, int count) {
    const int64_t t =
        count > 0 && !IsNil(args[0]) ? ValueToInt(args[0]) : int64_t(std::time(nullptr));
    std::tm utc;
    if (!SecondsToUtcTime(t, &utc)) return MakeInt(0);
    const time_t when = time_t(t);
    // A TZ changed since the last look (Os.Setenv) is read again here:
    // localtime_r alone need not.
    tzset();
    std::tm local;
    if (!localtime_r(&when, &local)) return MakeInt(0);
    // Both read as local time, so their difference is the local offset.
    utc.tm_zone = nullptr;
    const time_t fromUtc = mktime(&utc);
    const time_t fromLocal = mktime(&local);
    if (fromUtc == time_t(-1) || fromLocal == time_t(-1)) return MakeInt(0);
    return MakeInt(int64_t(std::difftime(fromLocal, fromUtc)) / 60);
}

constexpr uint32_t IN = TYPE_INT, FL = TYPE_FLOAT, STR = TYPE_STRING, NU = TYPE_NUMBER;
constexpr uint32_t J = MEMBER_JIT_CALLABLE, P = MEMBER_PURE, O = MEMBER_OBJECT_RESULT;
constexpr BuiltinSignature SigClock = {IN, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTicksTo = {FL, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFormat = {STR, {IN, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigParse = {IN, {STR, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAdd = {IN, {IN, NU, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDiff = {IN, {IN, IN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigField = {IN, {IN, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kTimeRows[] = {
    {"Now", BuiltinFn(TimeNow, 0, 0, SigClock, J)},
    {"Millis", BuiltinFn(TimeMillis, 0, 0, SigClock, J)},
    {"NowMillis", BuiltinFn(TimeNowMillis, 0, 0, SigClock, J)},
    {"Ticks", BuiltinFn(TimeTicks, 0, 0, SigClock, J)},
    {"TicksToMs", BuiltinFn(TimeTicksToMs, 1, 0, SigTicksTo, P)},
    {"TicksToUs", BuiltinFn(TimeTicksToUs, 1, 0, SigTicksTo, P)},
    {"Format", BuiltinFn(TimeFormat, 1, 1, SigFormat, J | O)},
    {"Parse", BuiltinFn(TimeParse, 1, 1, SigParse, J)},
    {"AddSeconds", BuiltinFn(TimeAddSeconds, 2, 0, SigAdd, P)},
    {"AddMinutes", BuiltinFn(TimeAddMinutes, 2, 0, SigAdd, P)},
    {"AddHours", BuiltinFn(TimeAddHours, 2, 0, SigAdd, P)},
    {"AddDays", BuiltinFn(TimeAddDays, 2, 0, SigAdd, P)},
    {"AddWeeks", BuiltinFn(TimeAddWeeks, 2, 0, SigAdd, P)},
    {"DiffDays", BuiltinFn(TimeDiffDays, 2, 0, SigDiff, P)},
    {"Year", BuiltinFn(UtcField<&std::tm::tm_year, 1900>, 1, 0, SigField, P)},
    {"Month", BuiltinFn(UtcField<&std::tm::tm_mon, 1>, 1, 0, SigField, P)},
    {"Day", BuiltinFn(UtcField<&std::tm::tm_mday, 0>, 1, 0, SigField, P)},
    {"Hour", BuiltinFn(UtcField<&std::tm::tm_hour, 0>, 1, 0, SigField, P)},
    {"Minute", BuiltinFn(UtcField<&std::tm::tm_min, 0>, 1, 0, SigField, P)},
    {"Second", BuiltinFn(UtcField<&std::tm::tm_sec, 0>, 1, 0, SigField, P)},
    {"Weekday", BuiltinFn(UtcField<&std::tm::tm_wday, 0>, 1, 0, SigField, P)},
    {"FromMillis", BuiltinFn(TimeFromMillis, 1, 0, SigField, P)},
    {"ToMillis", BuiltinFn(TimeToMillis, 1, 0, SigField, P)},
    {"TimeZoneOffsetMins", BuiltinFn(TimeZoneOffsetMins, 0, 1, SigField)},
};
constexpr auto kTimeTable = MakeBuiltinMemberTable(kTimeRows);

}  // namespace

extern const BuiltinModule kTimeModule = MakeBuiltinModule(MOD_TIME, kTimeTable);

}  // namespace pelkor
