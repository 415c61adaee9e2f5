/*
 * Implements the history tests' helpers: a switch to a German locale, whole-file reads and writes
 * in binary mode, and splitting of text into lines, comma fields and numbers. GermanLocale's
 * constructor first calls ensureGermanLocale, whose one-time check or localedef build makes the
 * name loadable. Its destructor sets back the C locale it saved, along with the classic C++ locale
 * and Qt's C locale.
 */
#include "history_test_support.h"

#include <QLocale>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>

#include "sv_test.h"

namespace histtest {
namespace {

constexpr const char* kGerman = "de_DE.UTF-8";

// Makes "de_DE.UTF-8" loadable: the system's when it has one, else one built
// with localedef into a folder that LOCPATH points at.
bool ensureGermanLocale() {
    // Static, so the check and any localedef build run once per process, and the private folder
    // stays alive as long as LOCPATH may point at it.
    static std::once_flag once;
    static bool ok = false;
    static std::unique_ptr<svtest::TempDir> folder;
    std::call_once(once, [] {
        // Only a probe: the locale in force is saved first and set again after, so the check
        // leaves the process's locale as it was.
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        ok = std::setlocale(LC_ALL, kGerman) != nullptr;
        std::setlocale(LC_ALL, saved.c_str());
        if (ok) return;
        folder = std::make_unique<svtest::TempDir>();
        const std::string out = (folder->path() / kGerman).string();
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + out + "' >/dev/null 2>&1";
        // A nonzero exit still counts when localedef left the LC_NUMERIC part behind, the category
        // that decides printf's decimal sign.
        if (std::system(cmd.c_str()) != 0 && !std::filesystem::exists(out / std::filesystem::path("LC_NUMERIC")))
            return;
        ::setenv("LOCPATH", folder->path().c_str(), 1);
        ok = std::setlocale(LC_ALL, kGerman) != nullptr;
        std::setlocale(LC_ALL, saved.c_str());
    });
    return ok;
}

}  // namespace

GermanLocale::GermanLocale() : savedC_(std::setlocale(LC_ALL, nullptr)) {
    // active_ rests on what printf actually writes: a locale that loads but prints 1.5 as "1.5"
    // leaves it false.
    if (ensureGermanLocale() && std::setlocale(LC_ALL, kGerman)) {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        active_ = std::string(probe) == "1,5";
        // The C++ locale may fail to build from the same name; that throw is swallowed so the C
        // and Qt switches still hold.
        try {
            std::locale::global(std::locale(kGerman));
        } catch (const std::exception&) {
        }
    }
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

GermanLocale::~GermanLocale() {
    QLocale::setDefault(QLocale::c());
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, savedC_.c_str());
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// "a\nb\n" gives two lines, not three: a final line end adds no empty line, and empty text gives
// none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Always at least one field: "" gives one empty field, and "a,,b," gives four, the second and last
// empty.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        out.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

double number(const std::string& field) {
    double v = std::nan("");
    const char* end = field.data() + field.size();
    // from_chars ignores the locale and must consume the whole field, so "1,5", "" and " 1" all
    // give NaN.
    auto [ptr, ec] = std::from_chars(field.data(), end, v);
    if (ec != std::errc() || ptr != end) return std::nan("");
    return v;
}

}  // namespace histtest
