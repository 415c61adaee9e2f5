/*
 * Keeps the capture guard's state in the current user's registry and turns it into plain values.
 * loadGuardState gathers one GuardState from the capGuard key: the snapPending flag, and the
 * snapshot time rated for freshness. It adds per-role strings from the snap, fixed, ack, hinted
 * and deliberate subkeys, the known cable ids, and two cable settings from the program's settings
 * keys. The writers create the key or subkey when missing and report success. Snapshot times are
 * fixed-width UTC text, converted to and from seconds through day-number arithmetic with no
 * time-zone dependence. The role and word functions map codes to the names used in the registry
 * and logs.
 */
#include "routing/capture_guard_state.h"

#include <iterator>

#include "platform/registry.h"
#include "platform/time.h"
#include "platform/wstring.h"

namespace Sonvari::CaptureGuard {

namespace {

constexpr const char16_t* kGuardKey = u"Software\\Sonvari\\Sonvari\\capGuard";
constexpr const char16_t* kSettingsKey = u"Software\\Sonvari\\Sonvari";
constexpr const char16_t* kCableKey = u"Software\\Sonvari\\Sonvari\\cable";
// The size is in bytes: the read buffer holds 1024 UTF-16 units, terminator included.
constexpr DWORD kStringBufferBytes = 2048;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kFreshSeconds = 14 * kSecondsPerDay;

// One string value of a key, read as the guard reads every string: a
// 2048-byte buffer, only the accepted types, text up to the first zero.
std::u16string readStringValue(const std::u16string& keyPath, const char16_t* name, bool acceptExpand) {
    HKEY key = nullptr;
    // A missing key reads as empty, the same as a missing value, a value of the wrong type or an
    // oversized value.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    char16_t buffer[kStringBufferBytes / 2] = {};
    DWORD type = REG_NONE;
    DWORD size = kStringBufferBytes;
    // A value larger than the buffer fails with ERROR_MORE_DATA and so reads as empty.
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return {};
    if (type != REG_SZ && !(acceptExpand && type == REG_EXPAND_SZ)) return {};
    // size is in bytes, so an odd trailing byte is dropped. The text ends at the first zero, or at
    // the data's end when it was stored without one.
    const std::size_t chars = size / 2;
    std::size_t n = 0;
    while (n < chars && buffer[n] != 0) ++n;
    return std::u16string(buffer, n);
}

bool setValue(const char16_t* sub, const char16_t* name, DWORD type, const BYTE* data, DWORD bytes) {
    HKEY key = nullptr;
    const std::u16string path = guardKeyPath(sub);
    // RegCreateKeyExW creates the subkey, and any missing key above it, before the value is set.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    const LSTATUS status = RegSetValueExW(key, name, 0, type, data, bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool readSnapPending() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kGuardKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        RegQueryValueExW(key, u"snapPending", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Only a four-byte REG_DWORD equal to 1 means pending; 0, 2, or a string "1" all read as not
    // pending.
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar; a day
// past the month's end simply runs on.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day ends the year, and months 1 and 2 belong to the
    // previous year. Trace for 1970, 1, 1: y is 1969, era 4, yoe 369, doy 306, doe 135080; then 4
    // × 146097 + 135080 − 719468 gives day 0.
    y -= m <= 2;
    // This is floor division for negative years, so era is the 400-year cycle of 146097 days that
    // holds y.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // day of year of the 1st
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + (static_cast<std::int64_t>(d) - 1);
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to the start of the March-based year 0, so each step below works on non-negative
    // counts within one era.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The year of the era: dividing by 365 after removing the leap days of the 4-, 100- and
    // 400-year cycles.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March (mp 0) and mapped back. January and February fall in the next
    // civil year, hence the (m <= 2) added to y.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

void putDigits(std::u16string& out, std::int64_t value, int width) {
    std::u16string digits(static_cast<std::size_t>(width), u'0');
    // Fills from the right and stops once value reaches 0, so leading places stay '0'. Digits
    // beyond width are dropped: 12345 at width 4 gives "2345". A negative value gives all zeros.
    for (int i = width - 1; i >= 0 && value > 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    }
    out += digits;
}

// The caller must keep at + width within the text; parseUtcTimestamp checks the length of 20
// before any call. Any non-digit fails.
bool readField(std::u16string_view text, std::size_t at, std::size_t width, int& out) {
    int v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    out = v;
    return true;
}

}  // namespace

const char16_t* roleRegistryName(int role) {
    switch (role) {
    case capConsole: return u"capConsole";
    case capMultimedia: return u"capMultimedia";
    case capComms: return u"capComms";
    // Every value other than 0, 1 and 2 lands here, so out-of-range roles get the render role's
    // name.
    default: return u"renComms";
    }
}

const char16_t* roleLogTag(int role) {
    switch (role) {
    case capConsole: return u"cap/console";
    case capMultimedia: return u"cap/multimedia";
    case capComms: return u"cap/comms";
    default: return u"ren/comms";
    }
}

EDataFlow roleFlow(int role) { return role == renComms ? eRender : eCapture; }

ERole roleWindowsRole(int role) {
    if (role == capConsole) return eConsole;
    if (role == capMultimedia) return eMultimedia;
    return eCommunications;
}

const char16_t* hintWord(int hintKind) {
    switch (hintKind) {
    case 1: return u"mic";
    case 2: return u"nomic";
    case 3: return u"ren";
    case 4: return u"rennone";
    default: return u"";
    }
}

const char16_t* reasonWord(int reason) {
    static constexpr const char16_t* kWords[] = {u"-",        u"ack",   u"before-install", u"snapshot",
                                                 u"no-level", u"hinted", u"level",         u"schema",
                                                 u"no-target", u"fixed", u"deliberate"};
    // Codes index the table directly, so the table's order fixes each reason's meaning; negative
    // or too large codes give "?".
    if (reason < 0 || reason >= static_cast<int>(std::size(kWords))) return u"?";
    return kWords[reason];
}

const char16_t* actionWord(int action) {
    static constexpr const char16_t* kWords[] = {u"none", u"silent-install", u"silent-auto", u"hint",
                                                 u"ack",  u"fail",           u"user"};
    // Out-of-range actions read as "none", the same word as action 0.
    if (action < 0 || action >= static_cast<int>(std::size(kWords))) return u"none";
    return kWords[action];
}

std::u16string guardKeyPath(const char16_t* sub) {
    std::u16string path = kGuardKey;
    // A null or empty sub gives the capGuard key itself.
    if (sub && *sub) {
        path += u'\\';
        path += sub;
    }
    return path;
}

std::u16string readGuardString(const char16_t* sub, const char16_t* name) {
    return readStringValue(guardKeyPath(sub), name, false);
}

std::vector<std::u16string> readGuardMultiString(const char16_t* sub, const char16_t* name) {
    std::vector<std::u16string> out;
    HKEY key = nullptr;
    const std::u16string path = guardKeyPath(sub);
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return out;
    DWORD type = REG_NONE;
    DWORD size = 0;
    // This first query fetches only the size; a missing value or another type gives the empty
    // list.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ) {
        RegCloseKey(key);
        return out;
    }
    // Two spare zero characters: a stored list without its terminators still
    // ends within the buffer.
    std::vector<char16_t> buffer(size / 2 + 2, 0);
    DWORD bytes = size;
    const LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    RegCloseKey(key);
    // If the value grew between the two queries, the second read fails and the list comes back
    // empty.
    if (status != ERROR_SUCCESS || type != REG_MULTI_SZ) return out;
    const char16_t* p = buffer.data();
    const char16_t* end = buffer.data() + buffer.size();
    // Parsing stops at the first empty string, so an empty entry in the middle of a stored list
    // hides everything after it.
    while (p < end && *p) {
        const char16_t* start = p;
        while (p < end && *p) ++p;
        out.emplace_back(start, p);
        // Steps over the terminator; the spare zeros keep p within the buffer for the next test.
        ++p;
    }
    return out;
}

bool writeGuardString(const char16_t* sub, const char16_t* name, const std::u16string& value) {
    // The byte count includes the terminating zero.
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * 2);
    return setValue(sub, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
}

bool writeGuardMultiString(const char16_t* sub, const char16_t* name, const std::vector<std::u16string>& values) {
    std::u16string block;
    for (const std::u16string& v : values) {
        block += v;
        block += u'\0';
    }
    // The extra zero closes the list; an empty vector is stored as one zero character and reads
    // back as an empty list.
    block += u'\0';
    return setValue(sub, name, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                    static_cast<DWORD>(block.size() * 2));
}

bool writeGuardDword(const char16_t* sub, const char16_t* name, DWORD value) {
    return setValue(sub, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Writes under the marker's subkey, with the value named after the role: marker "fixed" and
// capComms give capGuard\fixed\capComms.
void markRole(const char16_t* marker, int role, const std::u16string& value) {
    (void)writeGuardString(marker, roleRegistryName(role), value);
}

// The line is logged even when the write fails, since the write's result is discarded.
void markSnapshotDone(const GuardLog& log) {
    (void)writeGuardDword(nullptr, u"snapPending", 0);
    if (log) log(u"CAPTURE_GUARD snapshot done (snapPending=0)");
}

std::u16string readCableValue(const char16_t* name) {
    // A null name yields empty. The three places are tried in order, and an empty value at one
    // place falls through to the next.
    if (!name) return {};
    std::u16string text = readStringValue(kCableKey, name, true);
    if (!text.empty()) return text;
    text = readStringValue(kSettingsKey, (std::u16string(u"cable/") + name).c_str(), true);
    if (!text.empty()) return text;
    return readStringValue(kSettingsKey, (std::u16string(u"cable\\") + name).c_str(), true);
}

GuardState loadGuardState() {
    GuardState s;
    s.snapPending = readSnapPending();
    std::int64_t snapTime = 0;
    // snapFresh stays false when snapTime is missing or malformed.
    if (parseUtcTimestamp(readGuardString(nullptr, u"snapTime"), snapTime))
        s.snapFresh = snapshotTimeFresh(snapTime, unixNowSeconds());
    for (int r = 0; r < kRoleCount; ++r) {
        const std::u16string name = roleRegistryName(r);
        // Snapshot values are named by role plus "Id" or "Name", for example "capConsoleId" under
        // the snap subkey.
        s.snapIds[r] = readGuardString(u"snap", (name + u"Id").c_str());
        s.snapNames[r] = readGuardString(u"snap", (name + u"Name").c_str());
        s.fixed[r] = readGuardString(u"fixed", name.c_str());
        s.ack[r] = readGuardString(u"ack", name.c_str());
        s.hinted[r] = readGuardString(u"hinted", name.c_str());
        s.deliberate[r] = readGuardString(u"deliberate", name.c_str());
    }
    s.knownCableIds = readGuardMultiString(nullptr, u"knownCableIds");
    s.restoreConsoleId = readCableValue(u"restoreConsoleId");
    s.realDeviceId = readCableValue(u"realDeviceId");
    return s;
}

std::u16string formatUtcTimestamp(std::int64_t seconds) {
    // Division truncates toward zero, so a negative rest is moved into 0..86399 by borrowing a
    // day. −1 gives day −1 and rest 86399, the last second of the day before day 0.
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    // Four digits: years outside 0..9999 cannot be written in the stored form.
    if (year < 0) year = 0;
    if (year > 9999) year = 9999;
    std::u16string out;
    out.reserve(20);
    putDigits(out, year, 4);
    out += u'-';
    putDigits(out, month, 2);
    out += u'-';
    putDigits(out, day, 2);
    out += u'T';
    putDigits(out, rest / 3600, 2);
    out += u':';
    // rest / 60 % 60 is the minute within the hour.
    putDigits(out, rest / 60 % 60, 2);
    out += u':';
    putDigits(out, rest % 60, 2);
    out += u'Z';
    return out;
}

bool parseUtcTimestamp(std::u16string_view text, std::int64_t& seconds) {
    // Exactly twenty characters: a four-digit year, five two-digit fields, five separators and the
    // final Z.
    if (text.size() != 20) return false;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':' ||
        text[19] != u'Z')
        return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readField(text, 0, 4, year) || !readField(text, 5, 2, month) || !readField(text, 8, 2, day) ||
        !readField(text, 11, 2, hour) || !readField(text, 14, 2, minute) || !readField(text, 17, 2, second))
        return false;
    // Second 60 also passes the range check.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
              hour * 3600 + minute * 60 + second;
    return true;
}

std::int64_t unixNowSeconds() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts 100-nanosecond intervals since 1601 in two 32-bit halves. The constant moves
    // the count to the 1970 epoch, and the division turns ticks into whole seconds.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<std::int64_t>(ticks) - 116444736000000000ll) / 10000000ll;
}

bool snapshotTimeFresh(std::int64_t snapSeconds, std::int64_t nowSeconds) {
    // Example: a snapshot at 1,000,000 counts from now = 913,600 (one day earlier) until now =
    // 2,209,600 (exactly 14 days later). A time of 0 or less never counts.
    return snapSeconds > 0 && nowSeconds >= snapSeconds - kSecondsPerDay && nowSeconds - snapSeconds <= kFreshSeconds;
}

}  // namespace Sonvari::CaptureGuard
