// The keys a fresh simulated PC starts with: a healthy Windows 11 machine
// with one user, nothing of ours installed.
#include "platform/registry.h"
#include "registry_internal.h"

namespace sv::reg::detail {

namespace {
// Little-endian, the order writeValue reads back: dword(10) gives the bytes 0a 00 00 00, written
// as dword:0000000a.
std::vector<BYTE> dword(DWORD v) {
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}
// Walks the names in order through addChild, so keys made by an earlier call are reused (matched
// case-insensitively) and missing ones are created; returns the deepest key, or root itself for an
// empty list.
Node* path(Node& root, std::initializer_list<std::u16string_view> parts) {
    Node* n = &root;
    for (auto p : parts) n = n->addChild(p);
    return n;
}
}  // namespace

// Adds to whatever root already holds: existing keys are reused and setValue replaces a value of
// the same name, so running it on a filled tree overwrites only these values and keeps the rest.
void seedMachineHive(Node& root) {
    // A key with no values still becomes a section of the text form, since writeNode writes every
    // subkey.
    path(root, {u"SOFTWARE", u"Classes", u"CLSID"});
    Node* nt = path(root, {u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"});
    nt->setValue(u"ProductName", REG_SZ, stringBytes(u"Windows 10 Pro"));
    nt->setValue(u"DisplayVersion", REG_SZ, stringBytes(u"23H2"));
    nt->setValue(u"CurrentBuild", REG_SZ, stringBytes(u"22631"));
    nt->setValue(u"CurrentBuildNumber", REG_SZ, stringBytes(u"22631"));
    nt->setValue(u"CurrentMajorVersionNumber", REG_DWORD, dword(10));
    nt->setValue(u"CurrentMinorVersionNumber", REG_DWORD, dword(0));
    nt->setValue(u"EditionID", REG_SZ, stringBytes(u"Professional"));
    Node* cv = path(root, {u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion"});
    cv->setValue(u"ProgramFilesDir", REG_SZ, stringBytes(u"C:\\Program Files"));
    cv->setValue(u"CommonFilesDir", REG_SZ, stringBytes(u"C:\\Program Files\\Common Files"));
    path(root, {u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion", u"Run"});
    path(root, {u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion", u"MMDevices", u"Audio", u"Render"});
    path(root, {u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion", u"MMDevices", u"Audio", u"Capture"});
    Node* env = path(root, {u"SYSTEM", u"CurrentControlSet", u"Control", u"Session Manager", u"Environment"});
    env->setValue(u"OS", REG_SZ, stringBytes(u"Windows_NT"));
    // Not REG_SZ, so writeValue stores it as hex(2): bytes rather than as quoted text.
    env->setValue(u"windir", REG_EXPAND_SZ, stringBytes(u"%SystemRoot%"));
    path(root, {u"SYSTEM", u"CurrentControlSet", u"Services"});
}

void seedUserHive(Node& root) {
    path(root, {u"Software", u"Classes"});
    path(root, {u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Run"});
    Node* theme = path(root, {u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Themes", u"Personalize"});
    // Written back as dword:00000001, and the next one as dword:00000000.
    theme->setValue(u"AppsUseLightTheme", REG_DWORD, dword(1));
    theme->setValue(u"SystemUsesLightTheme", REG_DWORD, dword(0));
    Node* desk = path(root, {u"Control Panel", u"Desktop"});
    desk->setValue(u"WheelScrollLines", REG_SZ, stringBytes(u"3"));
    Node* intl = path(root, {u"Control Panel", u"International"});
    intl->setValue(u"LocaleName", REG_SZ, stringBytes(u"en-US"));
    path(root, {u"Environment"});
}

}  // namespace sv::reg::detail
