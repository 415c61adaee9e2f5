#pragma once
// Where the audio processing object finds its files: the folder of its model
// files and its own log.
#include <string>

// The first candidate folder that holds the model marker file, else the first
// candidate: the module's own folder, the machine-wide "InstallDir", then
// %ProgramFiles%\Sonvari.
std::string findModelDirectory();
// True when folder + "/gain_predictor.svmodel" exists and is not a folder.
bool holdsModels(const std::string& folder);
// The folder of this module file.
std::string moduleDirectory();
// The model folder as the file system of this host reaches it.
std::string nativeModelDirectory(const std::string& folder);
// "SonvariAPO.log" in the temporary folder of the host process; empty when the
// folder is unknown.
std::string apoLogPath();
