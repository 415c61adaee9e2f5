/*
 * Lists the named kernel objects of the host root, sorted by name, one tab-separated line each.
 * Each line gives the kind, the size for mappings, and every holder's process id next to the leaf
 * name of its image. imageLeaf reads that name from the live process.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/kernel.h"
#include "platform/process.h"
#include "platform/wstring.h"
#include "verbs.h"

namespace {
// The leaf name of a process's image, or "?" when it cannot be read.
std::string imageLeaf(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return "?";
    // size carries the buffer length in characters into the call and the written length back out,
    // and that length then sizes the u16string.
    WCHAR buf[4096];
    DWORD size = 4096;
    std::string leaf = "?";
    if (QueryFullProcessImageNameW(h, 0, buf, &size)) {
        std::u16string path(buf, size);
        // When the path holds no separator, find_last_of returns npos and npos + 1 wraps to 0, so
        // the whole path is used as the leaf.
        leaf = sv::toUtf8(path.substr(path.find_last_of(u"/\\") + 1));
    }
    CloseHandle(h);
    return leaf;
}

int runObjects(const sv::tool::Args& args) {
    if (!args.empty()) return sv::tool::usageError("objects takes no arguments");
    auto objects = sv::kernel::namedObjects();
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& o : objects) {
        std::string line = sv::toUtf8(o.name) + "\t" + o.kind;
        if (o.kind == "mapping") line += "\tsize=" + std::to_string(o.size);
        line += "\tholders=";
        for (std::size_t i = 0; i < o.holders.size(); ++i) {
            if (i) line += ",";
            // imageLeaf runs once per holder per object, so a process holding several objects is
            // opened once for each of them.
            line += std::to_string(o.holders[i]) + " (" + imageLeaf(o.holders[i]) + ")";
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
const sv::tool::Verb kObjects{"objects", "objects",
                              "Lists the named kernel objects alive in the host root (events, mutexes,\n"
                              "file mappings): name, kind, size of a mapping, and the processes that\n"
                              "hold a handle or view of it.",
                              &runObjects};
SV_TOOL_VERB(kObjects);
}  // namespace
