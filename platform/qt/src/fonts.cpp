#include "platform/qt/fonts.h"

#include <QByteArray>
#include <string>

#include "platform/hostroot.h"

namespace sv::qt {
namespace {

// Read after the system's rules, so that the substitutes come before the
// families the system's own preferences put in front ("prepend_first").
std::string hostFontConfig() {
    const std::string ui = kHostUiFontFamily, emoji = kHostEmojiFontFamily;
    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
        "<!-- Written by the simulated host: the Windows UI font and its emoji font. -->\n"
        "<fontconfig>\n"
        "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n";
    struct Role {
        const char* family;
        std::string first, second;
    };
    // The generic families first: a later rule's family goes in front, so
    // the emoji font leads only where Segoe UI Emoji is asked for.
    const Role roles[] = {
        {"sans-serif", ui, emoji}, {"Sans Serif", ui, emoji},   {"system-ui", ui, emoji},
        {"Segoe UI", ui, emoji},   {"Segoe UI Emoji", emoji, ui},
    };
    for (const Role& role : roles) {
        text += "  <match target=\"pattern\">\n";
        text += std::string("    <test qual=\"any\" name=\"family\"><string>") + role.family + "</string></test>\n";
        text += "    <edit name=\"family\" mode=\"prepend_first\" binding=\"strong\"><string>" + role.first +
                "</string><string>" + role.second + "</string></edit>\n";
        text += "  </match>\n";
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
