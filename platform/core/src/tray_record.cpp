#include "platform/tray_record.h"

#include <cstdio>
#include <unistd.h>

#include "platform/hostroot.h"
#include "window_internal.h"

namespace sv::host {
namespace {
std::filesystem::path recordPath() { return pathIn("tray.log"); }
std::filesystem::path lockPath() { return pathIn("tray.lock"); }
}  // namespace

std::string trayEventText(const TrayEvent& e) {
    std::string line = std::to_string(e.processId) + " " + detail::quoteWord(e.kind);
    for (const auto& v : e.values) line += " " + detail::quoteWord(v);
    return line;
}

bool appendTrayEvent(std::string_view kind, const std::vector<std::string>& values) {
    TrayEvent e{static_cast<DWORD>(::getpid()), std::string(kind), values};
    std::string line = trayEventText(e) + "\n";
    FileLock lock(lockPath());
    FILE* f = std::fopen(recordPath().c_str(), "ab");
    if (!f) return false;
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<TrayEvent> trayRecord() {
    std::vector<TrayEvent> out;
    auto text = readFile(root() / "tray.log");
    if (!text) return out;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        auto words = detail::splitWords(std::string_view(text->data() + pos, nl - pos));
        pos = nl + 1;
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
