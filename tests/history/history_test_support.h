#pragma once
// Helpers of the history tests: a German process locale, whole files, CSV
// lines split into fields and numbers read with "." decimals.
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

namespace histtest {

// Switches the C and C++ locales and Qt's default locale to German for its
// lifetime (so printf would write "1,5"). The locale is built once per process
// into a private folder with localedef when the system has none; active()
// tells whether it took.
class GermanLocale {
public:
    GermanLocale();
    ~GermanLocale();
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;
    bool active() const { return active_; }

private:
    std::string savedC_;
    bool active_ = false;
};

std::string readAll(const std::filesystem::path& path);
void writeAll(const std::filesystem::path& path, const std::string& bytes);
// Lines without their line end ("\n" or "\r\n").
std::vector<std::string> lines(const std::string& text);
std::vector<std::string> fields(const std::string& line);
double number(const std::string& field);  // NaN when it is not a whole number text

inline QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace histtest
