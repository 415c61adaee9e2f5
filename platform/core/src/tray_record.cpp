#include "platform/tray_record.h"

#include <unistd.h>

#include "platform/hostroot.h"
#include "window_internal.h"

namespace sv::host {
namespace {
std::filesystem::path recordPath() { return pathIn("tray.log"); }
std::filesystem::path lockPath() { return pathIn("tray.log.lock"); }
}  // namespace

std::string trayEventText(const TrayEvent& e) {
    std::string line = std::to_string(e.processId) + " " + detail::quoteWord(e.kind);
    for (const auto& v : e.values) line += " " + detail::quoteWord(v);
    return line;
}

bool appendTrayEvent(std::string_view kind, const std::vector<std::string>& values) {
    TrayEvent e{static_cast<DWORD>(::getpid()), std::string(kind), values};
    return detail::appendLine(recordPath(), trayEventText(e));
}

std::vector<TrayEvent> trayRecord() {
    std::vector<TrayEvent> out;
    for (const std::string& line : detail::readLines(root() / "tray.log")) {
        auto words = detail::splitWords(line);
        std::uint64_t pid = 0;
        if (words.size() < 2 || !detail::parseNumber(words[0], &pid)) continue;
        TrayEvent e;
        e.processId = static_cast<DWORD>(pid);
        e.kind = words[1];
        e.values.assign(words.begin() + 2, words.end());
        out.push_back(std::move(e));
    }
    return out;
}

bool clearTrayRecord() {
    FileLock lock(lockPath());
    return writeFileAtomic(recordPath(), "");
}

}  // namespace sv::host
