#pragma once
// The user preferences file "user_preferences.json" in the user's roaming
// application-data folder. Only read; three keys are found by text search,
// not by parsing the file as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Sonvari {

class UserPreferences {
public:
    // Folder from the host's known folders (roaming application data).
    UserPreferences();
    // The roaming application-data folder given by the caller; nullopt stands
    // for "not available" (the bare file name in the current directory).
    explicit UserPreferences(std::optional<std::string> appDataFolder);

    // The file's path; creates the program folder.
    std::string filePath();
    // Reads the file and takes the three values; a value that cannot be read
    // keeps its default.
    void load();
    // The same from text already in memory.
    void loadText(std::string_view text);

    std::int32_t useTotal = 0;
    float globalPreferredLufs = -23.0f;
    std::int32_t nightModeManualCount = 0;
    std::string path;

private:
    std::optional<std::string> appDataFolder_;
};

// The first "<key>" (with its quotes) in the text, the first ':' at or after
// it, then a number as the standard conversions read it; the default when any
// of this is missing, not a number or out of range.
std::int32_t readPreferenceInt(std::string_view text, std::string_view key, std::int32_t fallback);
float readPreferenceFloat(std::string_view text, std::string_view key, float fallback);

}  // namespace Sonvari
