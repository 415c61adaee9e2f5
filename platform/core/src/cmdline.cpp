// Splitting and quoting Windows command lines.
#include "platform/cmdline.h"

#include <cstring>

#include "kernel_internal.h"

namespace sv::cmdline {
namespace {
bool blank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> splitShell(std::u16string_view line) {
    std::vector<std::u16string> out;
    std::size_t i = 0, n = line.size();

    // The program: up to the closing quote, or up to the first blank. A line
    // that begins with a blank has an empty program.
    std::u16string program;
    if (i < n && line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"') program += line[i++];
        if (i < n) ++i;  // the closing quote
    } else {
        while (i < n && !blank(line[i])) program += line[i++];
    }
    out.push_back(std::move(program));

    while (true) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        // quotes counts quote characters of the current run: odd means inside quotes.
        int quotes = 0;
        std::size_t slashes = 0;
        while (i < n) {
            char16_t c = line[i];
            if (blank(c) && quotes == 0) break;
            if (c == u'\\') {
                arg += c;
                ++slashes;
                ++i;
                continue;
            }
            if (c != u'"') {
                arg += c;
                slashes = 0;
                ++i;
                continue;
            }
            if (slashes % 2 == 0) {
                arg.resize(arg.size() - slashes / 2);
                ++quotes;
            } else {
                arg.resize(arg.size() - slashes / 2 - 1);
                arg += u'"';
            }
            slashes = 0;
            ++i;
            // Further quotes right after: every third one of the run (counting
            // the quoting already open) is a literal quote, and quoting ends.
            while (i < n && line[i] == u'"') {
                if (++quotes == 3) {
                    arg += u'"';
                    quotes = 0;
                }
                ++i;
            }
            if (quotes == 2) quotes = 0;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::vector<std::u16string> splitCrt(std::u16string_view line) {
    std::vector<std::u16string> out;
    std::size_t i = 0, n = line.size();

    // The program: quotes toggle quoting and are dropped, backslashes are plain,
    // a blank outside quotes ends it.
    std::u16string program;
    bool inQuotes = false;
    while (i < n && (inQuotes || !blank(line[i]))) {
        if (line[i] == u'"')
            inQuotes = !inQuotes;
        else
            program += line[i];
        ++i;
    }
    out.push_back(std::move(program));

    inQuotes = false;
    while (true) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        while (true) {
            std::size_t slashes = 0;
            while (i < n && line[i] == u'\\') {
                ++slashes;
                ++i;
            }
            bool copy = true;
            if (i < n && line[i] == u'"') {
                if (slashes % 2 == 0) {
                    if (inQuotes && i + 1 < n && line[i + 1] == u'"')
                        ++i;  // a doubled quote inside quotes is one literal quote
                    else {
                        copy = false;
                        inQuotes = !inQuotes;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, u'\\');
            if (i >= n || (!inQuotes && blank(line[i]))) break;
            if (copy) arg += line[i];
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::u16string quoteArgument(std::u16string_view arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) return std::u16string(arg);
    std::u16string out = u"\"";
    std::size_t slashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        if (c == u'"') {
            out.append(slashes * 2 + 1, u'\\');
        } else {
            out.append(slashes, u'\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, u'\\');  // they stand before the closing quote
    out += u'"';
    return out;
}

std::u16string quoteProgram(std::u16string_view path) {
    if (!path.empty() && path.find_first_of(u" \t") == std::u16string_view::npos) return std::u16string(path);
    return u"\"" + std::u16string(path) + u"\"";
}

std::u16string join(std::u16string_view program, const std::vector<std::u16string>& args) {
    std::u16string out = quoteProgram(program);
    for (const auto& a : args) {
        out += u' ';
        out += quoteArgument(a);
    }
    return out;
}

}  // namespace sv::cmdline

LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs) noexcept {
    if (!numArgs) return sv::kernel::detail::fail(ERROR_INVALID_PARAMETER, static_cast<LPWSTR*>(nullptr));
    std::vector<std::u16string> args;
    try {
        if (!cmdLine || !*cmdLine)
            args.push_back(sv::kernel::detail::ownImagePathW());
        else
            args = sv::cmdline::splitShell(cmdLine);
    } catch (...) {
        return sv::kernel::detail::fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWSTR*>(nullptr));
    }
    // One block: the pointers (and a final null), then the strings.
    std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& a : args) bytes += (a.size() + 1) * sizeof(char16_t);
    auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) return nullptr;
    auto* text = reinterpret_cast<char16_t*>(block + args.size() + 1);
    for (std::size_t k = 0; k < args.size(); ++k) {
        block[k] = text;
        std::memcpy(text, args[k].data(), args[k].size() * sizeof(char16_t));
        text[args[k].size()] = 0;
        text += args[k].size() + 1;
    }
    block[args.size()] = nullptr;
    *numArgs = static_cast<int>(args.size());
    return block;
}
