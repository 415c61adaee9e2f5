#pragma once
// Internals shared by the registry's files: the key tree and its text form.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace sv::reg::detail {

struct ValueRec {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Subkeys are kept by their upper-cased name, which is also Windows' order of
// enumeration; values keep the order in which they were first set.
struct Node {
    std::u16string name;
    std::map<std::u16string, std::unique_ptr<Node>> subkeys;
    std::vector<ValueRec> values;

    Node* child(std::u16string_view name) const;
    Node* addChild(std::u16string_view name);  // existing or new
    bool removeChild(std::u16string_view name);
    ValueRec* value(std::u16string_view name);
    const ValueRec* value(std::u16string_view name) const;
    void setValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    bool removeValue(std::u16string_view name);
};

std::u16string upper(std::u16string_view s);
bool sameName(std::u16string_view a, std::u16string_view b);

struct ParseProblem {
    int line = 0;
    std::string message;
};

// Reads "Windows Registry Editor Version 5.00" text (UTF-8, or UTF-16LE with a
// byte-order mark) into `root`, whose sections must start with `rootName`.
// Everything that parses is kept; every line that does not is reported.
void parseRegText(std::string_view bytes, std::u16string_view rootName, Node& root,
                  std::vector<ParseProblem>& problems);

// The text form of `node` and everything below it; `fullName` is the section
// name of `node` itself. The root section is written only when it has values
// or when `alwaysWriteTop` is set.
std::string writeRegText(const Node& node, std::u16string_view fullName, bool alwaysWriteTop);

// Whether a name can be kept in the text form (no line breaks, no lone
// surrogates).
bool nameStorable(std::u16string_view name);

}  // namespace sv::reg::detail
