#pragma once
// The tour's sound files: one spoken line per step and language, and the
// intro's start sounds, all in the "tour" folder beside the program. They are
// data, not part of the program: a missing or unreadable file makes its step
// silent, never stops the tour.
#include <QByteArray>
#include <QString>
#include <functional>

// The "tour" folder beside the program.
QString tourFolder();
// "tour_<lang>_<step id>.wav"; the file lies in the folder's <lang> subfolder.
QByteArray tourVoiceFileName(const QByteArray& languageCode, const QByteArray& stepId);
// The intro's sound: "start_d.wav", or the UI preview's choice a, b or c.
QString introSoundPath();
// The playing length in ms, -1 when the file is missing or no usable WAV.
int wavDurationMs(const QString& path);
// How long the sound needs before it is heard: 0 in the UI preview, 200 ms
// through the virtual cable, else 40 ms.
int tourVoiceLeadInMs(bool engineInCableMode);
// Starts a file asynchronously, replacing what plays; false when it did not
// start. In the UI preview nothing plays: the hook sees the path instead.
bool playTourSound(const QString& path);
// Stops whatever the tour plays.
void stopTourSound();
// Receives the path of every sound the UI preview would have played.
std::function<void(const QString&)>& tourSoundHook();
