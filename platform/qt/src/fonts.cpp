#include "platform/qt/fonts.h"

#include <QByteArray>
#include <string>
#include <vector>

#include "platform/hostroot.h"

namespace sv::qt {
namespace {

// Read after the system's rules, so that the substitutes come before the
// families the system's own preferences put in front ("prepend_first").
std::string hostFontConfig() {
    const std::string ui = kHostUiFontFamily, symbols = kHostSymbolFontFamily, emoji = kHostEmojiFontFamily;
    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<!-- Written by the simulated host: the stand-ins of the Windows UI, symbol and emoji fonts. -->\n"
        "<fontconfig>\n"
        "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n";
    struct Role {
        const char* family;
        std::vector<std::string> families;
    };
    // Windows links Segoe UI to Segoe UI Symbol before Segoe UI Emoji: signs
    // such as "ℹ", "⚠" and "✕" keep their text form, only real emoji come in
    // colour. The system's rules add generic and look-alike families to
    // every request (a request for "Segoe UI" gets "Segoe UI Symbol" and
    // "system-ui" too), so each rule puts the whole chain in front.
    const std::vector<std::string> uiChain = {ui, symbols, emoji};
    const Role roles[] = {
        {"sans-serif", uiChain},
        {"Sans Serif", uiChain},
        {"system-ui", uiChain},
        {"Segoe UI", uiChain},
    };
    for (const Role& role : roles) {
        text += "  <match target=\"pattern\">\n";
        text += std::string("    <test qual=\"any\" name=\"family\"><string>") + role.family + "</string></test>\n";
        text += "    <edit name=\"family\" mode=\"prepend_first\" binding=\"strong\">";
        for (const std::string& family : role.families) text += "<string>" + family + "</string>";
        text += "</edit>\n  </match>\n";
    }
    text += "</fontconfig>\n";
    return text;
}

}  // namespace

void useHostFonts() {
    const std::filesystem::path file = sv::host::pathIn("Windows/Fonts/fonts.conf");
    const std::string text = hostFontConfig();
    if (!sv::host::writeFileAtomic(file, text)) return;
    qputenv("FONTCONFIG_FILE", QByteArray::fromStdString(file.string()));
}

}  // namespace sv::qt
