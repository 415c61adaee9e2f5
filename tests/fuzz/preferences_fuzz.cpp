// The preferences file is text a user or another program may have written:
// any bytes must give a value or the default, without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsp/user_preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Sonvari::UserPreferences prefs(std::nullopt);
    prefs.loadText(text);
    (void)Sonvari::readPreferenceInt(text, "", 0);
    (void)Sonvari::readPreferenceFloat(text, "", 0.0f);
    // The text as a key as well: the pattern then is longer than the text.
    (void)Sonvari::readPreferenceInt(text.substr(0, 8), text, 1);
    return 0;
}
