/*
 * Builds the program's user-facing text tables. Each i18n_* group has an englishStrings and a
 * germanStrings factory that fill the same fields of its Strings struct. Most groups also have a
 * strings() accessor that asks isEnglish() on its first call and keeps the chosen table in a
 * function-local static for the rest of the process, so a later language change shows only after a
 * restart. Placeholders such as %1 and %2 are left for callers to fill with QString::arg. Some
 * texts splice in constants from Sonvari::Deployment when the table is built.
 */
#include "app/i18n_tables.h"

#include "app/deployment.h"

// Every field set here needs a counterpart in germanStrings. A field that one factory leaves out
// stays an empty QString in that language.
i18n_main::Strings i18n_main::englishStrings() {
    Strings s;
    s.appName = QStringLiteral("Sonvari");
    s.statusSilence = QStringLiteral("Silence");
    s.statusActive = QStringLiteral("ACTIVE");
    s.statusSwitchedOff = QStringLiteral("Switched off");
    s.statusOptimal = QStringLiteral("Optimal");
    // Three ASCII dots here, while later texts such as accountWait use the single ellipsis
    // character.
    s.statusCalibrating = QStringLiteral("Calibrating...");
    // The symbol and two spaces lead the status text, and the German table keeps the same layout.
    s.statusServiceNotFound = QStringLiteral("⚠  Service not found");
    s.statusStarting = QStringLiteral("⚙  Starting...");
    // The badges, like statusActive, read the same in both languages.
    s.badgeActive = QStringLiteral("●  ACTIVE");
    s.badgeBypass = QStringLiteral("○  BYPASS");
    s.trayShow = QStringLiteral("Show Sonvari");
    s.trayToggle = QStringLiteral("Toggle Sonvari");
    s.trayQuit = QStringLiteral("Quit");
    s.trayRunningInBackground = QStringLiteral("Running in the background.");
    s.trayEnabled = QStringLiteral("Sonvari enabled");
    s.trayDisabled = QStringLiteral("Sonvari disabled");
    s.welcomeTitle = QStringLiteral("Welcome!");
    // Plain-text paragraphs are split with \n\n here. The update, what's-new and tooltip texts use
    // HTML tags instead, so each text reads right only where it is shown in its own format.
    s.welcomeText = QStringLiteral("Sonvari automatically normalizes loudness. No more ads louder than the movie, no whispering after an explosion.\n\nKeep using your Windows volume as usual. Sonvari works in the background to make everything equally loud.");
    s.welcomeNext = QStringLiteral("Next");
    s.modeChoiceTitle = QStringLiteral("Choose your mode");
    s.modeChoiceText = QStringLiteral("Sonvari adapts to your situation. Use Windows volume as usual. Sonvari just ensures everything sounds equally loud.");
    s.modeChoiceNext = QStringLiteral("Next");
    s.surveyTitle = QStringLiteral("How did you hear about Sonvari?");
    s.surveyText = QStringLiteral("Helps us figure out where to reach more people like you.");
    s.surveyContinue = QStringLiteral("Continue");
    s.surveyOther = QStringLiteral("Other");
    s.surveyOtherPlaceholder = QStringLiteral("Tell us briefly?");
    s.surveyFacebook = QStringLiteral("Facebook");
    s.surveyInstagram = QStringLiteral("Instagram");
    s.surveyTikTok = QStringLiteral("TikTok");
    s.surveyReddit = QStringLiteral("Reddit");
    s.surveyLinkedIn = QStringLiteral("LinkedIn");
    s.surveyGoogleSearch = QStringLiteral("Google Search");
    s.surveyFriends = QStringLiteral("Through friends");
    s.surveyMicrosoftStore = QStringLiteral("Microsoft Store");
    s.surveyOtherOption = QStringLiteral("Other");
    s.classUnknown = QStringLiteral("Unknown");
    s.classMusic = QStringLiteral("Music");
    s.classGaming = QStringLiteral("Gaming");
    s.classSpeech = QStringLiteral("Speech");
    s.classFilm = QStringLiteral("Film");
    s.modeCaption = QStringLiteral("Normalization Mode");
    s.modeLight = QStringLiteral("Light");
    s.modeNormal = QStringLiteral("Normal");
    s.modeStrong = QStringLiteral("Strong");
    s.modeLightHint = QStringLiteral("Natural sound, minimal adjustment");
    s.modeNormalHint = QStringLiteral("Optimal balance for everyday use");
    s.modeStrongHint = QStringLiteral("Maximum normalization, ideal for night");
    s.updateTitle = QStringLiteral("Sonvari Update");
    // %1 takes the version without a leading "v", which the text already supplies. updateText,
    // updateAvailableBalloon and updateDownloading take their version the same way.
    s.updateNewVersion = QStringLiteral("New version available: v%1");
    // Rich text: <b> marks the current version and <br><br> separates the paragraphs.
    s.updateText = QStringLiteral("You are currently using <b>v%1</b>.<br><br>The new version includes improvements and bug fixes.<br>Would you like to update now?");
    s.updateDownloadNow = QStringLiteral("Download now");
    s.updateRemindLater = QStringLiteral("Remind me later");
    s.updateAvailableTitle = QStringLiteral("Sonvari Update Available");
    s.updateAvailableBalloon = QStringLiteral("Version %1 is available! Click here to download.");
    s.updateDownloading = QStringLiteral("Downloading v%1...");
    s.updateDownloadFailed = QStringLiteral("Download failed. Please try again later.");
    s.volumeTipTitle = QStringLiteral("One important tip");
    s.volumeTipText = QStringLiteral("Always set the volume inside apps like YouTube, Netflix and Spotify to 100%.\n\nPick your comfort volume with the Windows volume keys as usual. Sonvari then keeps it steady for you.");
    s.volumeTipGotIt = QStringLiteral("Got it");
    s.regulationTitle = QStringLiteral("Regulation");
    s.regulationText = QStringLiteral("This is where you decide how Sonvari may act.\n\nAuto Level keeps everything in balance. Loud parts are turned down and very quiet passages are gently lifted.\n\nLimit Only exclusively turns things down. Nothing ever gets louder on its own.\n\nYou can switch anytime in the app.");
    s.regulationContinue = QStringLiteral("Continue");
    s.whatsNewTitle = QStringLiteral("A major update");
    // One HTML string of three paragraphs, with each new feature headed in <b>.
    s.whatsNewText = QStringLiteral("Sonvari now works one step earlier: your PC's sound is processed right at the source, before it ever reaches your speakers. Regulation becomes more precise and behaves the same on every device.<br><br><b>New: Auto Level.</b> Sonvari can now gently lift very quiet passages, not just turn loud ones down. Whispers become clear while ads and action stay tamed.<br><br><b>New: Smart source adaptation.</b> Regulation automatically recognizes how each source sounds, whether YouTube, Netflix, Prime Video or a game, and adapts.<br><br>Enjoy the best Sonvari there has ever been.");
    s.whatsNewGo = QStringLiteral("Let's go");
    s.cableOfferTitle = QStringLiteral("Unlock best quality");
    // Typographic quotes surround the cable's name here, and the German text uses „“ instead.
    s.cableOfferText = QStringLiteral("Sonvari is currently running in compatibility mode. For the best regulation quality a small, free audio module is needed (the virtual cable “VB-CABLE” by audio specialist VB-Audio, signed by Microsoft).\n\nInstall it now? It only takes a few seconds. Sonvari will switch to best quality automatically afterwards.");
    s.cableOfferInstall = QStringLiteral("Install");
    s.cableOfferLater = QStringLiteral("Later");
    s.cableInstalling = QStringLiteral("Installing audio module…");
    s.cableInstalled = QStringLiteral("Best quality active — Sonvari now uses the audio module.");
    // The text is assembled when the table is built: kCableMakerUrl goes between two literals
    // through QLatin1String, so that constant must stay plain ASCII.
    s.cableInstallIncomplete = QStringLiteral("Installation not completed. You can try again later or install VB-CABLE yourself from ") + QLatin1String(Sonvari::Deployment::kCableMakerUrl) + QStringLiteral(".");
    s.cableInstalledRestart = QStringLiteral("Audio module installed — please restart your PC once, then best quality is active.");
    s.accountTitle = QStringLiteral("Account");
    s.accountNotSignedIn = QStringLiteral("Not signed in");
    s.accountSignIn = QStringLiteral("Sign in");
    s.accountSignOut = QStringLiteral("Sign out");
    s.accountCreate = QStringLiteral("Create account");
    s.accountEmail = QStringLiteral("Email");
    s.accountPassword = QStringLiteral("Password");
    s.accountForgotPassword = QStringLiteral("Forgot your password?");
    s.accountWait = QStringLiteral("One moment…");
    s.accountSignInFailed = QStringLiteral("Sign-in failed. Please check your email and password.");
    s.accountNoServer = QStringLiteral("Cannot reach the server.");
    s.accountBack = QStringLiteral("Back");
    s.accountOptional = QStringLiteral("Sonvari keeps working normally without an account.");
    s.accountConfirmEmail = QStringLiteral("Please confirm your email address first with the code from the mail.");
    s.accountTooManyAttempts = QStringLiteral("Too many attempts. Please wait an hour.");
    s.accountSignedInAs = QStringLiteral("Signed in as");
    s.adoptKeep = QStringLiteral("Keep this volume");
    // <br> sets the tooltip's line breaks by hand.
    s.adoptTooltip = QStringLiteral("Changed the volume inside an app?<br>One click and Sonvari<br>holds exactly this volume.");
    // The same key combination appears in adoptHotkey, in the help texts and in the shortcut
    // texts. Changing the key means editing each of them, in both languages.
    s.adoptHotkeyHint = QStringLiteral("Also in games: Ctrl+Alt+L");
    s.adoptHotkey = QStringLiteral("Ctrl+Alt+L");
    s.adoptKept = QStringLiteral("Volume kept");
    s.adoptWaiting = QStringLiteral("Waiting");
    s.adoptForSound = QStringLiteral("for sound");
    s.reportTitle = QStringLiteral("Hearing report");
    s.reportToday = QStringLiteral("Today");
    s.report7Days = QStringLiteral("7 days");
    s.reportAll = QStringLiteral("All");
    s.reportDose = QStringLiteral("Sound-energy dose");
    s.reportListeningTime = QStringLiteral("Listening time");
    s.reportLoudMoments = QStringLiteral("Loud moments");
    s.reportDeepestCut = QStringLiteral("Deepest cut");
    s.reportRegulated = QStringLiteral("regulated");
    s.reportNoData = QStringLiteral("No data in this period yet");
    // As the sentence reads, %1 and %2 take the average loudness before and after in LUFS, and %3
    // takes the difference in dB. reportBasis is the variant without numbers.
    s.reportBasisWithLevels = QStringLiteral("Basis: K-weighted loudness (ITU-R BS.1770) before and after Sonvari, on average %1 to %2 LUFS (%3 dB). Dose by the 3 dB rule (ISO 1999). Relative to your volume, not sound pressure in dB(A).");
    s.reportBasis = QStringLiteral("Basis: K-weighted loudness (ITU-R BS.1770) before and after Sonvari, dose by the 3 dB rule (ISO 1999). Relative to your volume.");
    s.reportSaveImage = QStringLiteral("Save as image");
    s.reportSaveSheet = QStringLiteral("Save as spreadsheet");
    s.reportLessEnergy = QStringLiteral("less sound energy at your ear");
    s.reportTarget = QStringLiteral("Target");
    s.accountRememberPassword = QStringLiteral("Remember password");
    s.reportBasisShort = QStringLiteral("Loudness per ITU-R BS.1770, dose per ISO 1999, relative to your volume");
    s.menuButton = QStringLiteral("Menu");
    s.reportReduction = QStringLiteral("Reduction");
    return s;
}

// Fills the same fields in the same order as englishStrings, so a missing line shows up when the
// two are compared side by side.
i18n_main::Strings i18n_main::germanStrings() {
    Strings s;
    s.appName = QStringLiteral("Sonvari");
    s.statusSilence = QStringLiteral("Stille");
    // ACTIVE, like the two badges below, is not translated, matching the English table.
    s.statusActive = QStringLiteral("ACTIVE");
    s.statusSwitchedOff = QStringLiteral("Deaktiviert");
    s.statusOptimal = QStringLiteral("Optimal");
    s.statusCalibrating = QStringLiteral("Kalibriere...");
    s.statusServiceNotFound = QStringLiteral("⚠  Service nicht gefunden");
    s.statusStarting = QStringLiteral("⚙  Starte...");
    s.badgeActive = QStringLiteral("●  ACTIVE");
    s.badgeBypass = QStringLiteral("○  BYPASS");
    s.trayShow = QStringLiteral("Sonvari öffnen");
    s.trayToggle = QStringLiteral("Sonvari Ein/Aus");
    s.trayQuit = QStringLiteral("Beenden");
    s.trayRunningInBackground = QStringLiteral("Läuft im Hintergrund.");
    s.trayEnabled = QStringLiteral("Sonvari aktiviert");
    s.trayDisabled = QStringLiteral("Sonvari deaktiviert");
    s.welcomeTitle = QStringLiteral("Willkommen!");
    s.welcomeText = QStringLiteral("Sonvari gleicht automatisch die Lautstärke aus. Keine Werbung mehr lauter als der Film, kein Flüstern nach einer Explosion.\n\nNutze die Windows-Lautstärke ganz normal weiter. Sonvari sorgt im Hintergrund dafür, dass alles gleich laut klingt.");
    s.welcomeNext = QStringLiteral("Weiter");
    s.modeChoiceTitle = QStringLiteral("Wähle deinen Modus");
    s.modeChoiceText = QStringLiteral("Sonvari passt sich an deine Situation an. Nutze die Windows-Lautstärke wie gewohnt. Sonvari sorgt nur dafür, dass alles gleich laut ist.");
    s.modeChoiceNext = QStringLiteral("Weiter");
    s.surveyTitle = QStringLiteral("Wie hast du von Sonvari erfahren?");
    s.surveyText = QStringLiteral("Hilf uns einzuschätzen, wo wir am besten weitere Leute erreichen.");
    s.surveyContinue = QStringLiteral("Weiter");
    s.surveyOther = QStringLiteral("Anderes");
    s.surveyOtherPlaceholder = QStringLiteral("Wie zum Beispiel?");
    s.surveyFacebook = QStringLiteral("Facebook");
    s.surveyInstagram = QStringLiteral("Instagram");
    s.surveyTikTok = QStringLiteral("TikTok");
    s.surveyReddit = QStringLiteral("Reddit");
    s.surveyLinkedIn = QStringLiteral("LinkedIn");
    s.surveyGoogleSearch = QStringLiteral("Google-Suche");
    s.surveyFriends = QStringLiteral("Durch Freunde");
    s.surveyMicrosoftStore = QStringLiteral("Microsoft Store");
    s.surveyOtherOption = QStringLiteral("Anderes");
    s.classUnknown = QStringLiteral("Unbekannt");
    s.classMusic = QStringLiteral("Musik");
    s.classGaming = QStringLiteral("Gaming");
    s.classSpeech = QStringLiteral("Sprache");
    s.classFilm = QStringLiteral("Film");
    s.modeCaption = QStringLiteral("Normalisierungsmodus");
    s.modeLight = QStringLiteral("Leicht");
    s.modeNormal = QStringLiteral("Normal");
    s.modeStrong = QStringLiteral("Stark");
    s.modeLightHint = QStringLiteral("Natürlicher Sound, wenig Eingriff");
    s.modeNormalHint = QStringLiteral("Optimale Balance für den Alltag");
    s.modeStrongHint = QStringLiteral("Maximale Normalisierung, ideal nachts");
    s.updateTitle = QStringLiteral("Sonvari Update");
    s.updateNewVersion = QStringLiteral("Neue Version verfügbar: v%1");
    s.updateText = QStringLiteral("Du verwendest aktuell <b>v%1</b>.<br><br>Die neue Version enthält Verbesserungen und Bugfixes.<br>Möchtest du jetzt updaten?");
    s.updateDownloadNow = QStringLiteral("Jetzt downloaden");
    s.updateRemindLater = QStringLiteral("Später erinnern");
    s.updateAvailableTitle = QStringLiteral("Sonvari Update verfügbar");
    s.updateAvailableBalloon = QStringLiteral("Version %1 ist verfügbar! Klick hier zum Download.");
    s.updateDownloading = QStringLiteral("Lade v%1 herunter...");
    s.updateDownloadFailed = QStringLiteral("Download fehlgeschlagen. Bitte später erneut versuchen.");
    s.volumeTipTitle = QStringLiteral("Ein wichtiger Tipp");
    s.volumeTipText = QStringLiteral("Stell die Lautstärke in Apps wie YouTube, Netflix und Spotify immer auf 100 %.\n\nDeine Wohlfühl-Lautstärke wählst du ganz normal mit den Windows-Lautstärketasten. Sonvari hält sie dann automatisch konstant.");
    s.volumeTipGotIt = QStringLiteral("Alles klar");
    s.regulationTitle = QStringLiteral("Die Regelung");
    s.regulationText = QStringLiteral("Hier entscheidest du, wie Sonvari eingreifen darf.\n\nAuto-Pegel hält alles im Gleichgewicht. Lautes wird abgesenkt und sehr leise Passagen werden behutsam angehoben.\n\nBegrenzer macht ausschließlich leiser. Nichts wird jemals von allein lauter.\n\nDu kannst jederzeit in der App wechseln.");
    s.regulationContinue = QStringLiteral("Weiter");
    s.whatsNewTitle = QStringLiteral("Ein großes Update");
    s.whatsNewText = QStringLiteral("Sonvari arbeitet jetzt eine Stufe früher: Der Ton wird direkt an der Quelle verarbeitet, noch bevor er deine Lautsprecher erreicht. Die Regelung wird dadurch präziser und verhält sich auf jedem Gerät gleich.<br><br><b>Neu: Auto-Pegel.</b> Sonvari kann sehr leise Passagen jetzt auch anheben, nicht nur Lautes absenken. Flüstern wird verständlich, während Werbung und Action weiter gezähmt werden.<br><br><b>Neu: Intelligente Quellen-Anpassung.</b> Die Regelung erkennt automatisch, wie jede Quelle klingt, egal ob YouTube, Netflix, Prime Video oder ein Spiel, und passt sich an.<br><br>Viel Freude mit dem besten Sonvari, das es je gab.");
    s.whatsNewGo = QStringLiteral("Los geht's");
    s.cableOfferTitle = QStringLiteral("Beste Qualität freischalten");
    s.cableOfferText = QStringLiteral("Sonvari läuft gerade im Kompatibilitätsmodus. Für die beste Regelungsqualität wird ein kleines, kostenloses Audio-Modul benötigt (das virtuelle Kabel „VB-CABLE“ vom Audio-Spezialisten VB-Audio, von Microsoft signiert).\n\nJetzt installieren? Es dauert nur wenige Sekunden. Sonvari wechselt danach automatisch zur besten Qualität.");
    s.cableOfferInstall = QStringLiteral("Installieren");
    s.cableOfferLater = QStringLiteral("Später");
    s.cableInstalling = QStringLiteral("Audio-Modul wird installiert…");
    s.cableInstalled = QStringLiteral("Beste Qualität aktiv — Sonvari nutzt jetzt das Audio-Modul.");
    // German puts the address in mid-sentence, so here the constant is followed by "
    // installieren." instead of a full stop.
    s.cableInstallIncomplete = QStringLiteral("Installation nicht abgeschlossen. Du kannst es später erneut versuchen oder VB-CABLE selbst von ") + QLatin1String(Sonvari::Deployment::kCableMakerUrl) + QStringLiteral(" installieren.");
    s.cableInstalledRestart = QStringLiteral("Audio-Modul installiert — bitte starte deinen PC einmal neu, dann ist die beste Qualität aktiv.");
    s.accountTitle = QStringLiteral("Konto");
    s.accountNotSignedIn = QStringLiteral("Nicht angemeldet");
    s.accountSignIn = QStringLiteral("Anmelden");
    s.accountSignOut = QStringLiteral("Abmelden");
    s.accountCreate = QStringLiteral("Konto erstellen");
    s.accountEmail = QStringLiteral("E-Mail");
    s.accountPassword = QStringLiteral("Passwort");
    s.accountForgotPassword = QStringLiteral("Passwort vergessen?");
    s.accountWait = QStringLiteral("Einen Moment…");
    s.accountSignInFailed = QStringLiteral("Anmeldung fehlgeschlagen. Bitte E-Mail und Passwort prüfen.");
    s.accountNoServer = QStringLiteral("Keine Verbindung zum Server.");
    s.accountBack = QStringLiteral("Zurück");
    s.accountOptional = QStringLiteral("Sonvari läuft auch ohne Konto ganz normal weiter.");
    s.accountConfirmEmail = QStringLiteral("Bitte bestätige zuerst deine E-Mail-Adresse mit dem Code aus der Mail.");
    s.accountTooManyAttempts = QStringLiteral("Zu viele Versuche. Bitte warte eine Stunde.");
    s.accountSignedInAs = QStringLiteral("Angemeldet als");
    s.adoptKeep = QStringLiteral("Lautstärke übernehmen");
    s.adoptTooltip = QStringLiteral("Lautstärke in einer App geändert?<br>Ein Klick und Sonvari<br>hält genau diese Lautstärke.");
    s.adoptHotkeyHint = QStringLiteral("Auch im Spiel: Strg+Alt+L");
    s.adoptHotkey = QStringLiteral("Strg+Alt+L");
    s.adoptKept = QStringLiteral("Übernommen");
    s.adoptWaiting = QStringLiteral("Wartet");
    s.adoptForSound = QStringLiteral("auf Ton");
    s.reportTitle = QStringLiteral("Hörschutz-Bericht");
    s.reportToday = QStringLiteral("Heute");
    s.report7Days = QStringLiteral("7 Tage");
    s.reportAll = QStringLiteral("Alles");
    s.reportDose = QStringLiteral("Schallenergie-Dosis");
    s.reportListeningTime = QStringLiteral("Hörzeit");
    s.reportLoudMoments = QStringLiteral("Laute Momente");
    // A single word where English uses "Deepest cut".
    s.reportDeepestCut = QStringLiteral("Stärkste");
    s.reportRegulated = QStringLiteral("geregelt");
    s.reportNoData = QStringLiteral("Noch keine Daten in diesem Zeitraum");
    s.reportBasisWithLevels = QStringLiteral("Grundlage: K-bewertete Lautheit (ITU-R BS.1770) vor und nach Sonvari, im Mittel %1 bis %2 LUFS (%3 dB). Dosis nach der 3-dB-Regel (ISO 1999). Relativ zu deiner Lautstärke, nicht Schalldruck in dB(A).");
    s.reportBasis = QStringLiteral("Grundlage: K-bewertete Lautheit (ITU-R BS.1770) vor und nach Sonvari, Dosis nach der 3-dB-Regel (ISO 1999). Relativ zu deiner Lautstärke.");
    s.reportSaveImage = QStringLiteral("Als Bild speichern");
    s.reportSaveSheet = QStringLiteral("Als Tabelle speichern");
    s.reportLessEnergy = QStringLiteral("weniger Schallenergie an deinem Ohr");
    s.reportTarget = QStringLiteral("Ziel");
    s.accountRememberPassword = QStringLiteral("Passwort merken");
    s.reportBasisShort = QStringLiteral("Lautheit nach ITU-R BS.1770, Dosis nach ISO 1999, relativ zu deiner Lautstärke");
    s.menuButton = QStringLiteral("Menü");
    s.reportReduction = QStringLiteral("Absenkung");
    return s;
}

// The local static is initialised once, on the first call, and C++ makes that initialisation
// thread-safe. The returned reference stays valid for the life of the process.
const i18n_main::Strings& i18n_main::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_hint::Strings i18n_hint::englishStrings() {
    Strings s;
    s.hintMicTitle = QStringLiteral("Your microphone is set up wrong");
    // As the sentence reads, %1 is the device Windows uses as microphone. hintMicText is the same
    // warning without "for calls".
    s.hintMicCallsText = QStringLiteral("Windows is using %1 as the microphone for calls right now. All of your PC's sound runs through it. In Teams, Zoom, Discord or recordings, others then hear your PC instead of your voice.");
    s.hintMicText = QStringLiteral("Windows is using %1 as the microphone right now. All of your PC's sound runs through it. In Teams, Zoom, Discord or recordings, others then hear your PC instead of your voice.");
    s.hintNoMicText = QStringLiteral("No microphone is connected, so Windows uses %1 as the microphone. In calls, your PC's sound would be sent.");
    // %1 names the device offered instead, and the German text puts it first.
    s.hintUseDevice = QStringLiteral("Use %1");
    s.hintLeaveIt = QStringLiteral("Leave it");
    s.hintOpenRecording = QStringLiteral("Open recording devices");
    s.hintCallSoundTitle = QStringLiteral("Your call sound is set up wrong");
    // %1 is the cable's name. The NoSpeaker variant covers the case where no speaker is connected.
    s.hintCallSoundText = QStringLiteral("The sound of your calls goes into the cable %1 instead of straight to your speakers. With Sonvari off, you hear nothing in Teams, Zoom or Discord.");
    s.hintCallSoundNoSpeakerText = QStringLiteral("The sound of your calls goes into the cable %1, and no speaker is connected. With Sonvari off, you hear nothing in calls.");
    s.hintOpenPlayback = QStringLiteral("Open playback devices");
    // %1 again takes the device name, as in the longer hint texts.
    s.hintTrayMic = QStringLiteral("Windows is using %1 as the microphone. Click here to change it.");
    s.hintTrayCalls = QStringLiteral("Your calls go into %1. Click here to change it.");
    return s;
}

i18n_hint::Strings i18n_hint::germanStrings() {
    Strings s;
    s.hintMicTitle = QStringLiteral("Dein Mikrofon ist falsch eingestellt");
    s.hintMicCallsText = QStringLiteral("Windows nimmt gerade %1 als Mikrofon für Anrufe. Darüber läuft der gesamte Ton deines PCs. In Teams, Zoom, Discord oder Aufnahmen hören andere dann deinen PC statt deiner Stimme.");
    s.hintMicText = QStringLiteral("Windows nimmt gerade %1 als Mikrofon. Darüber läuft der gesamte Ton deines PCs. In Teams, Zoom, Discord oder Aufnahmen hören andere dann deinen PC statt deiner Stimme.");
    s.hintNoMicText = QStringLiteral("Es ist kein Mikrofon angeschlossen. Windows nimmt deshalb %1 als Mikrofon. In Anrufen würde der Ton deines PCs übertragen.");
    s.hintUseDevice = QStringLiteral("%1 verwenden");
    s.hintLeaveIt = QStringLiteral("So lassen");
    s.hintOpenRecording = QStringLiteral("Aufnahmegeräte öffnen");
    s.hintCallSoundTitle = QStringLiteral("Dein Anrufton ist falsch eingestellt");
    s.hintCallSoundText = QStringLiteral("Der Ton deiner Anrufe läuft über das Kabel %1 statt direkt zu deinem Lautsprecher. Ist Sonvari aus, hörst du in Teams, Zoom oder Discord nichts.");
    s.hintCallSoundNoSpeakerText = QStringLiteral("Der Ton deiner Anrufe läuft über das Kabel %1, und es ist kein Lautsprecher angeschlossen. Ist Sonvari aus, hörst du in Anrufen nichts.");
    s.hintOpenPlayback = QStringLiteral("Wiedergabegeräte öffnen");
    s.hintTrayMic = QStringLiteral("Windows nimmt %1 als Mikrofon. Klicke hier, um es zu ändern.");
    s.hintTrayCalls = QStringLiteral("Deine Anrufe laufen über %1. Klicke hier, um es zu ändern.");
    return s;
}

// Each group makes its own once-only choice. If isEnglish() changes between the first reads of two
// groups, those groups can end up in different languages.
const i18n_hint::Strings& i18n_hint::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_compat::Strings i18n_compat::englishStrings() {
    Strings s;
    // compatNotice and compatTitle differ only in the full stop.
    s.compatNotice = QStringLiteral("Best quality is off right now.");
    s.compatWhy = QStringLiteral("Why?");
    s.compatTitle = QStringLiteral("Best quality is off right now");
    // There are two separate explanations of compatibility mode: this one for the helper that
    // could not start, and compatModuleText for the audio module that cannot be used.
    s.compatHelperText = QStringLiteral("Sonvari is running in compatibility mode right now. A small helper of Sonvari could not start. It switches your sound back to your usual device when Sonvari closes. Restart Sonvari. If that does not help, check your antivirus to see whether Sonvari was blocked. In Windows you find this in Windows Security under Protection history.");
    s.compatModuleText = QStringLiteral("Sonvari is running in compatibility mode right now because it cannot use the audio module. It keeps trying on its own. If it stays like this, restart Sonvari or your PC.");
    s.compatOpenSecurity = QStringLiteral("Open Windows Security");
    s.compatClose = QStringLiteral("Close");
    return s;
}

i18n_compat::Strings i18n_compat::germanStrings() {
    Strings s;
    s.compatNotice = QStringLiteral("Beste Qualität ist gerade aus.");
    s.compatWhy = QStringLiteral("Warum?");
    s.compatTitle = QStringLiteral("Beste Qualität ist gerade aus");
    s.compatHelperText = QStringLiteral("Sonvari läuft gerade im Kompatibilitätsmodus. Ein kleiner Helfer von Sonvari konnte nicht starten. Er stellt deinen Ton beim Beenden wieder auf dein normales Gerät zurück. Starte Sonvari neu. Hilft das nicht, schau in deinem Virenschutz nach, ob Sonvari blockiert wurde. Bei Windows findest du das unter Windows-Sicherheit im Schutzverlauf.");
    s.compatModuleText = QStringLiteral("Sonvari läuft gerade im Kompatibilitätsmodus, weil es das Audio-Modul nicht nutzen kann. Es versucht es von selbst wieder. Bleibt es so, starte Sonvari oder deinen PC neu.");
    s.compatOpenSecurity = QStringLiteral("Windows-Sicherheit öffnen");
    s.compatClose = QStringLiteral("Schließen");
    return s;
}

const i18n_compat::Strings& i18n_compat::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_consent::Strings i18n_consent::englishStrings() {
    Strings s;
    s.consentAppName = QStringLiteral("Sonvari");
    s.consentTitle = QStringLiteral("Your data");
    s.consentIntro = QStringLiteral("Sonvari works just the same if you tick nothing. You can change this at any time in the settings.");
    s.consentStatisticsHeading = QStringLiteral("Statistics");
    s.consentAnonymous = QStringLiteral("Send anonymous usage statistics");
    s.consentAnonymousText = QStringLiteral("App and Windows version, language, country, starts, usage time and crashes, without an ID. This helps us find bugs.");
    s.consentExtendedHeading = QStringLiteral("Extended data");
    s.consentExtended = QStringLiteral("Send extended usage data");
    s.consentExtendedText = QStringLiteral("Session length, mode, levels, processor, memory and whether Windows uses the cable as a microphone, with a pseudonymous ID. This helps us improve the regulation.");
    s.consentAiHeading = QStringLiteral("AI training");
    s.consentAi = QStringLiteral("Help train the AI");
    s.consentAiText = QStringLiteral("Loudness and level changes per session as plain numbers, with a pseudonymous ID. No sound, no program names.");
    s.consentDone = QStringLiteral("Done");
    s.consentPrivacyLink = QStringLiteral("Privacy policy");
    // The same privacy address serves both languages, taken from Sonvari::Deployment.
    s.consentPrivacyUrl = QLatin1String(Sonvari::Deployment::kPrivacyUrl);
    s.consentClose = QStringLiteral("Close");
    return s;
}

i18n_consent::Strings i18n_consent::germanStrings() {
    Strings s;
    s.consentAppName = QStringLiteral("Sonvari");
    s.consentTitle = QStringLiteral("Deine Daten");
    s.consentIntro = QStringLiteral("Sonvari funktioniert genauso, wenn du nichts ankreuzt. Ändern kannst du das jederzeit in den Einstellungen.");
    s.consentStatisticsHeading = QStringLiteral("Statistik");
    s.consentAnonymous = QStringLiteral("Anonyme Nutzungsstatistik senden");
    s.consentAnonymousText = QStringLiteral("App- und Windows-Version, Sprache, Land, Starts, Nutzungsdauer und Abstürze, ohne Kennung. Damit finden wir Fehler.");
    s.consentExtendedHeading = QStringLiteral("Erweiterte Daten");
    s.consentExtended = QStringLiteral("Erweiterte Nutzungsdaten senden");
    s.consentExtendedText = QStringLiteral("Sitzungsdauer, Modus, Pegel, Prozessor, Arbeitsspeicher und ob Windows das Kabel als Mikrofon nimmt, mit pseudonymer Kennung. Damit verbessern wir die Regelung.");
    s.consentAiHeading = QStringLiteral("KI-Training");
    s.consentAi = QStringLiteral("KI-Training unterstützen");
    s.consentAiText = QStringLiteral("Lautheit und Verstärkung je Sitzung als reine Zahlen, mit pseudonymer Kennung. Kein Ton, keine Programmnamen.");
    s.consentDone = QStringLiteral("Fertig");
    s.consentPrivacyLink = QStringLiteral("Datenschutzerklärung");
    s.consentPrivacyUrl = QLatin1String(Sonvari::Deployment::kPrivacyUrl);
    s.consentClose = QStringLiteral("Schließen");
    return s;
}

const i18n_consent::Strings& i18n_consent::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_feedback::Strings i18n_feedback::englishStrings() {
    Strings s;
    s.feedbackKindFeedback = QStringLiteral("Feedback");
    s.feedbackKindProblem = QStringLiteral("Problem");
    s.feedbackPromptFeedback = QStringLiteral("What would you like to tell us?");
    s.feedbackPromptProblem = QStringLiteral("What happened, and when?");
    s.feedbackName = QStringLiteral("Name (optional)");
    s.feedbackEmail = QStringLiteral("Email address for the reply");
    s.feedbackSend = QStringLiteral("Send");
    s.feedbackSending = QStringLiteral("Sending…");
    s.feedbackEmptyMessage = QStringLiteral("Write a message first.");
    s.feedbackNeedEmail = QStringLiteral("Without an account we need your email address for the reply.");
    s.feedbackBadEmail = QStringLiteral("That does not look like an email address.");
    s.feedbackNoConnection = QStringLiteral("No connection to the server.");
    // kSupportEmail is spliced in between two literals when the table is built.
    s.feedbackNotEnabled = QStringLiteral("Sending from the app is not enabled yet. Write to ") + QLatin1String(Sonvari::Deployment::kSupportEmail) + QStringLiteral(".");
    s.feedbackTooLarge = QStringLiteral("The message is too large for the server. Shorten it and try again.");
    s.feedbackTooMany = QStringLiteral("Too many messages in a short time. Try again later.");
    // %1 carries whatever the caller reports for the refusal.
    s.feedbackDeclined = QStringLiteral("The server declined (%1).");
    // %1 takes the ticket number.
    s.feedbackThanks = QStringLiteral("Thanks! Ticket %1");
    s.feedbackAttachmentsNote = QStringLiteral("The log and the telemetry travel along, so we can find the problem.");
    s.feedbackExtraNote = QStringLiteral("The app version, the install channel and the device identifier are sent along. No audio is sent.");
    s.feedbackPrivacy = QStringLiteral("Privacy");
    return s;
}

i18n_feedback::Strings i18n_feedback::germanStrings() {
    Strings s;
    s.feedbackKindFeedback = QStringLiteral("Feedback");
    s.feedbackKindProblem = QStringLiteral("Problem");
    s.feedbackPromptFeedback = QStringLiteral("Was möchtest du uns sagen?");
    s.feedbackPromptProblem = QStringLiteral("Was ist passiert, und wann?");
    s.feedbackName = QStringLiteral("Name (optional)");
    s.feedbackEmail = QStringLiteral("E-Mail-Adresse für die Antwort");
    s.feedbackSend = QStringLiteral("Senden");
    s.feedbackSending = QStringLiteral("Wird gesendet…");
    s.feedbackEmptyMessage = QStringLiteral("Schreib zuerst eine Nachricht.");
    s.feedbackNeedEmail = QStringLiteral("Ohne Konto brauchen wir deine E-Mail-Adresse für die Antwort.");
    s.feedbackBadEmail = QStringLiteral("Das sieht nicht nach einer E-Mail-Adresse aus.");
    s.feedbackNoConnection = QStringLiteral("Keine Verbindung zum Server.");
    s.feedbackNotEnabled = QStringLiteral("Senden aus der App ist noch nicht freigeschaltet. Schreib an ") + QLatin1String(Sonvari::Deployment::kSupportEmail) + QStringLiteral(".");
    s.feedbackTooLarge = QStringLiteral("Die Nachricht ist dem Server zu groß. Kürze sie und versuch es noch einmal.");
    s.feedbackTooMany = QStringLiteral("Zu viele Nachrichten in kurzer Zeit. Versuch es später noch einmal.");
    s.feedbackDeclined = QStringLiteral("Der Server hat abgelehnt (%1).");
    s.feedbackThanks = QStringLiteral("Danke! Ticket %1");
    s.feedbackAttachmentsNote = QStringLiteral("Protokoll und Telemetrie werden mitgeschickt, damit wir das Problem finden können.");
    s.feedbackExtraNote = QStringLiteral("Die App-Version, der Installationskanal und die Gerätekennung werden mitgeschickt. Es wird kein Ton übertragen.");
    s.feedbackPrivacy = QStringLiteral("Datenschutz");
    return s;
}

const i18n_feedback::Strings& i18n_feedback::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_help::Strings i18n_help::englishStrings() {
    Strings s;
    s.helpNoSoundQ = QStringLiteral("No sound, or it says “Starting...”");
    // As the sentence reads, %1 takes the label of a button, so the answer names that button with
    // the window's own wording.
    s.helpNoSoundA = QStringLiteral("Sonvari sends the sound through the virtual cable VB-CABLE and regulates it on its way to the speaker. Without the module the window shows the button “%1”. After standby the sound restarts on its own; if “Starting...” stays, quit Sonvari and start it again.");
    s.helpDelayQ = QStringLiteral("The sound arrives a little after the picture");
    s.helpDelayA = QStringLiteral("The sound passes through Sonvari before it reaches the speaker. Sonvari keeps small reserves for that: about 30 ms at the output, 24 to 40 ms in the buffer before it. VB-CABLE's own delay comes on top.");
    s.helpModesQ = QStringLiteral("What do Light, Normal and Strong do?");
    s.helpModesA = QStringLiteral("With the audio module the target is fixed at −18 LUFS. The modes only change how tightly and how fast it regulates: Light allows 2 LU of room and lets go more slowly, Normal 1 LU, Strong 0.5 LU and faster. Without the module the target follows the measured dialog level.");
    // %1 takes the adopt button's label, set between typographic quotes.
    s.helpAdoptQ = QStringLiteral("What does “%1” do?");
    s.helpAdoptA = QStringLiteral("One click measures the app that is playing and holds its volume: an app turned down inside itself is then regulated as at 100 %. Every change of the app's own slider needs a new click. The Windows volume and the Windows mixer need none.");
    s.helpShortcutsQ = QStringLiteral("Shortcuts");
    s.helpShortcutsA = QStringLiteral("Ctrl+Alt+A switches the regulation on or off, Ctrl+Alt+M switches the mode, Ctrl+Alt+L adopts the volume. Ctrl+Alt+Shift+1, 2 and 3 pick Light, Normal or Strong. They work everywhere, also in games.");
    s.helpAllShortcuts = QStringLiteral("All shortcuts");
    s.helpNotRegulatingQ = QStringLiteral("Why is it not regulating right now?");
    // %2 appears before %1 in this text. QString::arg fills the lowest-numbered marker first, so
    // the first argument still goes to %1 wherever it stands.
    s.helpNotRegulatingA = QStringLiteral("On BYPASS Sonvari does not intervene; without sound the ring shows “%2”, before the start “—”. Limit Only never turns up: what arrives quieter than the target stays as it is. An app turned down inside itself stays quiet until you click “%1”.");
    s.helpDataQ = QStringLiteral("Where is my data?");
    // The doubled backslashes in the literal show as single ones. %APPDATA% is plain text, and
    // arg() would leave it alone because no digit follows the % sign.
    s.helpDataA = QStringLiteral("Settings live in the registry under HKCU\\Software\\Sonvari\\Sonvari, the sign-in in the Windows Credential Manager, log and measurement file under %APPDATA%\\Sonvari\\Sonvari. Only if you agreed, anonymous counters go to us about once a day; you can switch them off under Settings, Statistics. When you send us a report, the tails of the log and the measurement file travel with it - program names are replaced first. What else leaves the PC is on the privacy page.");
    s.helpOpenPrivacy = QStringLiteral("Open privacy page");
    s.helpReportQ = QStringLiteral("Report a problem");
    s.helpReportA = QStringLiteral("Tell us briefly what happened and when.");
    s.helpReportButton = QStringLiteral("Report problem");
    s.helpVersionQ = QStringLiteral("Version");
    s.helpVersionA = QStringLiteral("Sonvari checks for updates itself: shortly after the start and then every hour.");
    return s;
}

// The German answers keep the same placeholders as the English ones, including %2 before %1 in
// helpNotRegulatingA.
i18n_help::Strings i18n_help::germanStrings() {
    Strings s;
    s.helpNoSoundQ = QStringLiteral("Kein Ton, oder es steht „Starte...“");
    s.helpNoSoundA = QStringLiteral("Sonvari schickt den Ton über das virtuelle Kabel VB-CABLE und regelt ihn auf dem Weg zum Lautsprecher. Fehlt das Modul, zeigt das Fenster den Knopf „%1“. Nach dem Standby startet der Ton von selbst neu; bleibt „Starte...“ stehen, beende Sonvari und starte es neu.");
    s.helpDelayQ = QStringLiteral("Der Ton kommt etwas nach dem Bild");
    s.helpDelayA = QStringLiteral("Der Ton läuft durch Sonvari, bevor er den Lautsprecher erreicht. Dafür hält Sonvari kleine Reserven: rund 30 ms am Ausgang, 24 bis 40 ms im Puffer davor. Die Laufzeit von VB-CABLE kommt dazu.");
    s.helpModesQ = QStringLiteral("Was machen Leicht, Normal und Stark?");
    // The German text writes 0,5 with a decimal comma.
    s.helpModesA = QStringLiteral("Mit dem Audio-Modul liegt das Ziel fest bei −18 LUFS. Die Modi ändern nur, wie eng und wie schnell geregelt wird: Leicht gibt 2 LU Spielraum und lässt langsamer los, Normal 1 LU, Stark 0,5 LU und schneller. Ohne das Modul richtet sich das Ziel nach dem gemessenen Dialogpegel.");
    s.helpAdoptQ = QStringLiteral("Was macht „%1“?");
    s.helpAdoptA = QStringLiteral("Ein Klick misst die App, die gerade spielt, und hält ihre Lautstärke fest: Eine App, die in sich selbst leise gestellt ist, wird danach wie bei 100 % geregelt. Nach jeder Änderung am App-eigenen Regler braucht es einen neuen Klick. Windows-Lautstärke und Windows-Mixer brauchen keinen.");
    s.helpShortcutsQ = QStringLiteral("Tastenkürzel");
    s.helpShortcutsA = QStringLiteral("Strg+Alt+A schaltet die Regelung an oder aus, Strg+Alt+M wechselt den Modus, Strg+Alt+L übernimmt die Lautstärke. Strg+Alt+Umschalt+1, 2 und 3 wählen Leicht, Normal oder Stark. Sie wirken überall, auch im Spiel.");
    s.helpAllShortcuts = QStringLiteral("Alle Tastenkürzel");
    s.helpNotRegulatingQ = QStringLiteral("Warum regelt es gerade nicht?");
    s.helpNotRegulatingA = QStringLiteral("Auf BYPASS greift Sonvari nicht ein; ohne Ton zeigt der Ring „%2“, vor dem Start „—“. Der Begrenzer senkt nur ab: Was leiser als das Ziel ankommt, bleibt, wie es ist. Eine App, die in sich selbst leise gestellt ist, bleibt leise, bis du „%1“ klickst.");
    s.helpDataQ = QStringLiteral("Wo sind meine Daten?");
    s.helpDataA = QStringLiteral("Einstellungen stehen in der Registry unter HKCU\\Software\\Sonvari\\Sonvari, die Anmeldung in der Windows-Anmeldeinformationsverwaltung, Protokoll und Messdatei unter %APPDATA%\\Sonvari\\Sonvari. Nur wenn du zugestimmt hast, gehen etwa einmal am Tag anonyme Zähler an uns, abschaltbar in den Einstellungen unter Statistik. Schickst du uns eine Rückmeldung, reisen die Enden von Protokoll und Messdatei mit - Programmnamen werden vorher ersetzt. Was sonst den PC verlässt, steht auf der Datenschutzseite.");
    s.helpOpenPrivacy = QStringLiteral("Datenschutz öffnen");
    s.helpReportQ = QStringLiteral("Ein Problem melden");
    s.helpReportA = QStringLiteral("Schreib uns kurz, was passiert ist und wann.");
    s.helpReportButton = QStringLiteral("Problem melden");
    s.helpVersionQ = QStringLiteral("Version");
    s.helpVersionA = QStringLiteral("Sonvari prüft selbst auf Updates: kurz nach dem Start und danach jede Stunde.");
    return s;
}

i18n_menu::Strings i18n_menu::englishStrings() {
    Strings s;
    s.menuBack = QStringLiteral("Back");
    s.menuReport = QStringLiteral("Hearing report");
    s.menuNews = QStringLiteral("News");
    s.menuGoals = QStringLiteral("Our goals");
    s.menuRate = QStringLiteral("Rate");
    s.menuFeedback = QStringLiteral("Feedback");
    s.menuShortcuts = QStringLiteral("Shortcuts");
    s.menuSettings = QStringLiteral("Settings");
    s.menuHelp = QStringLiteral("Help");
    s.menuPagePending = QStringLiteral("This page arrives with the next update.");
    return s;
}

i18n_menu::Strings i18n_menu::germanStrings() {
    Strings s;
    s.menuBack = QStringLiteral("Zurück");
    s.menuReport = QStringLiteral("Hörschutz-Bericht");
    s.menuNews = QStringLiteral("Neuigkeiten");
    s.menuGoals = QStringLiteral("Unsere Ziele");
    s.menuRate = QStringLiteral("Bewerten");
    s.menuFeedback = QStringLiteral("Feedback");
    s.menuShortcuts = QStringLiteral("Tastenkürzel");
    s.menuSettings = QStringLiteral("Einstellungen");
    s.menuHelp = QStringLiteral("Hilfe");
    s.menuPagePending = QStringLiteral("Diese Seite kommt mit dem nächsten Update.");
    return s;
}

const i18n_menu::Strings& i18n_menu::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_msg::Strings i18n_msg::englishStrings() {
    Strings s;
    s.msgTitle = QStringLiteral("Messages");
    s.msgNone = QStringLiteral("No new messages.");
    s.msgOffline = QStringLiteral("Offline. Showing saved messages.");
    s.msgLater = QStringLiteral("Later");
    s.msgGotIt = QStringLiteral("Got it");
    s.msgLearnMore = QStringLiteral("Learn more");
    s.msgClose = QStringLiteral("Close");
    s.msgBalloonTitle = QStringLiteral("Messages");
    s.msgNewMessages = QStringLiteral("New messages");
    s.rateQuestion = QStringLiteral("How happy are you with Sonvari?");
    s.rateIntro = QStringLiteral("Your feedback helps us improve the levelling. It goes directly to us and is not a Microsoft Store review.");
    s.rateCommentPlaceholder = QStringLiteral("What works, what is missing? (optional, please no personal data)");
    s.rateSend = QStringLiteral("Send");
    s.rateLater = QStringLiteral("Later");
    s.rateNever = QStringLiteral("Don't ask again");
    s.rateThanksFeedback = QStringLiteral("Thank you for your feedback.");
    s.rateOnStore = QStringLiteral("Rate on Microsoft Store");
    s.rateReportProblem = QStringLiteral("Report a problem");
    s.rateStoreOnly = QStringLiteral("Rating in the Store is only possible if you got Sonvari there.");
    s.rateStoreWeb = QStringLiteral("The Store app is not available. Opening the Store page in your browser.");
    // %1 takes a count. The 500 is fixed text in both languages, so a different limit means
    // editing both.
    s.rateCounter = QStringLiteral("%1 / 500");
    s.rateDelete = QStringLiteral("Delete my rating");
    s.ratePending = QStringLiteral("Will be sent once you are online.");
    // %1 takes the star count; it is the only star text in this group with a placeholder.
    s.rateStarsOf = QStringLiteral("%1 of 5 stars");
    s.rateStarsHint = QStringLiteral("Clicking a star opens the review page in the Microsoft Store.");
    s.rateHandingOver = QStringLiteral("Handing over to the Store ...");
    s.rateThanksRating = QStringLiteral("Thank you for your rating.");
    s.rateAddWords = QStringLiteral("Would you like to add a few words? It goes only to us and is not a Microsoft Store review.");
    s.rateSubmit = QStringLiteral("Submit");
    s.rateGotIt = QStringLiteral("Thank you, we got it.");
    return s;
}

i18n_msg::Strings i18n_msg::germanStrings() {
    Strings s;
    s.msgTitle = QStringLiteral("Nachrichten");
    s.msgNone = QStringLiteral("Keine neuen Nachrichten.");
    s.msgOffline = QStringLiteral("Keine Verbindung. Gespeicherte Nachrichten werden angezeigt.");
    s.msgLater = QStringLiteral("Später");
    s.msgGotIt = QStringLiteral("Verstanden");
    s.msgLearnMore = QStringLiteral("Mehr erfahren");
    s.msgClose = QStringLiteral("Schließen");
    s.msgBalloonTitle = QStringLiteral("Nachrichten");
    s.msgNewMessages = QStringLiteral("Neue Nachrichten");
    s.rateQuestion = QStringLiteral("Wie zufrieden bist du mit Sonvari?");
    s.rateIntro = QStringLiteral("Deine Rückmeldung hilft uns, die Regelung besser zu machen. Sie geht direkt an uns und ist keine Bewertung im Microsoft Store.");
    s.rateCommentPlaceholder = QStringLiteral("Was gefällt dir, was fehlt? (optional, bitte keine persönlichen Daten)");
    s.rateSend = QStringLiteral("Senden");
    s.rateLater = QStringLiteral("Später");
    s.rateNever = QStringLiteral("Nicht mehr fragen");
    s.rateThanksFeedback = QStringLiteral("Danke für deine Rückmeldung.");
    s.rateOnStore = QStringLiteral("Im Microsoft Store bewerten");
    s.rateReportProblem = QStringLiteral("Problem melden");
    s.rateStoreOnly = QStringLiteral("Im Store bewerten ist nur möglich, wenn du Sonvari dort bezogen hast.");
    s.rateStoreWeb = QStringLiteral("Die Store-App ist nicht verfügbar. Wir öffnen die Store-Seite im Browser.");
    s.rateCounter = QStringLiteral("%1 / 500");
    s.rateDelete = QStringLiteral("Meine Bewertung löschen");
    s.ratePending = QStringLiteral("Wird gesendet, sobald eine Verbindung besteht.");
    s.rateStarsOf = QStringLiteral("%1 von 5 Sternen");
    s.rateStarsHint = QStringLiteral("Ein Klick auf einen Stern öffnet die Bewertung im Microsoft Store.");
    s.rateHandingOver = QStringLiteral("Wird an den Store übergeben ...");
    s.rateThanksRating = QStringLiteral("Danke für deine Bewertung.");
    s.rateAddWords = QStringLiteral("Magst du uns noch etwas schreiben? Das geht nur an uns und ist keine Bewertung im Microsoft Store.");
    s.rateSubmit = QStringLiteral("Absenden");
    s.rateGotIt = QStringLiteral("Danke, ist angekommen.");
    return s;
}

const i18n_msg::Strings& i18n_msg::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_news::Strings i18n_news::englishStrings() {
    Strings s;
    s.newsNone = QStringLiteral("No new messages.");
    s.goalsNone = QStringLiteral("No goals published yet.");
    s.newsOffline = QStringLiteral("No connection. This is the last saved state.");
    s.newsRefresh = QStringLiteral("Refresh");
    s.newsChecking = QStringLiteral("Checking ...");
    s.newsRetry = QStringLiteral("Try again");
    // newsLineNew carries a single item in %1, and newsLineCount carries a number.
    s.newsLineNew = QStringLiteral("New: %1");
    s.newsLineCount = QStringLiteral("%1 new messages");
    s.newsRead = QStringLiteral("Read");
    // newsBadgeOne has no placeholder and fits exactly one message. newsBadgeMany takes the count
    // in %1.
    s.newsBadgeOne = QStringLiteral("1 new message");
    s.newsBadgeMany = QStringLiteral("%1 new messages");
    return s;
}

i18n_news::Strings i18n_news::germanStrings() {
    Strings s;
    s.newsNone = QStringLiteral("Keine neuen Nachrichten.");
    s.goalsNone = QStringLiteral("Noch keine Ziele veröffentlicht.");
    s.newsOffline = QStringLiteral("Keine Verbindung. Du siehst den letzten Stand.");
    s.newsRefresh = QStringLiteral("Aktualisieren");
    s.newsChecking = QStringLiteral("Wird geprüft ...");
    s.newsRetry = QStringLiteral("Erneut versuchen");
    s.newsLineNew = QStringLiteral("Neu: %1");
    s.newsLineCount = QStringLiteral("%1 neue Nachrichten");
    s.newsRead = QStringLiteral("Lesen");
    s.newsBadgeOne = QStringLiteral("1 neue Nachricht");
    s.newsBadgeMany = QStringLiteral("%1 neue Nachrichten");
    return s;
}

const i18n_news::Strings& i18n_news::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_rate::Strings i18n_rate::englishStrings() {
    Strings s;
    s.ratePageStarsHint = QStringLiteral("Clicking a star opens the Microsoft Store.");
    s.ratePageUsOnly = QStringLiteral("Stars and comment go to us only, not to the Store.");
    s.ratePageComment = QStringLiteral("Comment (optional, no personal data)");
    s.ratePageSaving = QStringLiteral("Saving your new rating ...");
    s.ratePageUpdated = QStringLiteral("Rating updated.");
    // %1 takes the current star count.
    s.ratePageStarsChange = QStringLiteral("%1 of 5, click to change");
    s.ratePageSendFailed = QStringLiteral("Sending failed. Your stars stay saved here.");
    s.ratePageStoreFailed = QStringLiteral("The Store could not be opened.");
    return s;
}

i18n_rate::Strings i18n_rate::germanStrings() {
    Strings s;
    s.ratePageStarsHint = QStringLiteral("Ein Klick auf einen Stern öffnet den Microsoft Store.");
    s.ratePageUsOnly = QStringLiteral("Sterne und Kommentar gehen nur an uns, nicht in den Store.");
    s.ratePageComment = QStringLiteral("Kommentar (optional, keine persönlichen Daten)");
    s.ratePageSaving = QStringLiteral("Neue Bewertung wird gespeichert ...");
    s.ratePageUpdated = QStringLiteral("Bewertung aktualisiert.");
    s.ratePageStarsChange = QStringLiteral("%1 von 5, klicken zum Ändern");
    s.ratePageSendFailed = QStringLiteral("Senden fehlgeschlagen. Deine Sterne bleiben hier gespeichert.");
    s.ratePageStoreFailed = QStringLiteral("Der Store ließ sich nicht öffnen.");
    return s;
}

const i18n_rate::Strings& i18n_rate::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_settings::Strings i18n_settings::englishStrings() {
    Strings s;
    s.settingsStartup = QStringLiteral("Startup");
    s.settingsStartWithWindows = QStringLiteral("Start with Windows");
    s.settingsStartWithWindowsHint = QStringLiteral("Starts Sonvari when you sign in.");
    s.settingsAutostartRefused = QStringLiteral("Windows did not accept the change.");
    s.settingsShowAtStart = QStringLiteral("Show at start");
    s.settingsStartLast = QStringLiteral("Last used");
    s.settingsStartWindow = QStringLiteral("Window");
    s.settingsStartTray = QStringLiteral("Background");
    s.settingsStartHint = QStringLiteral("Last used opens the way you left it.");
    s.settingsLanguage = QStringLiteral("Language");
    s.settingsLanguageAuto = QStringLiteral("Automatic");
    s.settingsLanguageGerman = QStringLiteral("Deutsch");
    s.settingsLanguageEnglish = QStringLiteral("English");
    s.settingsLanguageRestart = QStringLiteral("Takes effect after the next start.");
    s.settingsOpenLogFolder = QStringLiteral("Open log folder");
    s.settingsSavedVolumes = QStringLiteral("Saved volumes");
    s.settingsSavedNone = QStringLiteral("None saved");
    // There are three texts, for none, one and many apps. Only the last has a %1 for the count.
    s.settingsSavedOne = QStringLiteral("1 app saved");
    s.settingsSavedMany = QStringLiteral("%1 apps saved");
    s.settingsResetAll = QStringLiteral("Reset all");
    s.settingsResetConfirm = QStringLiteral("Really reset all?");
    // This hint names the button with the same words as adoptKeep, so renaming that button means
    // editing the hint too.
    s.settingsSavedHint = QStringLiteral("Kept per app when you click Keep this volume. After a reset Sonvari regulates them as usual again.");
    return s;
}

i18n_settings::Strings i18n_settings::germanStrings() {
    Strings s;
    s.settingsStartup = QStringLiteral("Autostart");
    s.settingsStartWithWindows = QStringLiteral("Mit Windows starten");
    s.settingsStartWithWindowsHint = QStringLiteral("Startet Sonvari beim Anmelden.");
    s.settingsAutostartRefused = QStringLiteral("Windows hat die Änderung nicht übernommen.");
    s.settingsShowAtStart = QStringLiteral("Beim Start anzeigen");
    s.settingsStartLast = QStringLiteral("Zuletzt genutzt");
    s.settingsStartWindow = QStringLiteral("Fenster");
    s.settingsStartTray = QStringLiteral("Hintergrund");
    s.settingsStartHint = QStringLiteral("Zuletzt genutzt öffnet so, wie du es verlassen hast.");
    s.settingsLanguage = QStringLiteral("Sprache");
    s.settingsLanguageAuto = QStringLiteral("Automatisch");
    s.settingsLanguageGerman = QStringLiteral("Deutsch");
    s.settingsLanguageEnglish = QStringLiteral("English");
    s.settingsLanguageRestart = QStringLiteral("Wirkt nach dem nächsten Start.");
    s.settingsOpenLogFolder = QStringLiteral("Protokollordner öffnen");
    s.settingsSavedVolumes = QStringLiteral("Gespeicherte Lautstärken");
    s.settingsSavedNone = QStringLiteral("Keine gespeichert");
    s.settingsSavedOne = QStringLiteral("1 App gespeichert");
    s.settingsSavedMany = QStringLiteral("%1 Apps gespeichert");
    s.settingsResetAll = QStringLiteral("Alle zurücksetzen");
    s.settingsResetConfirm = QStringLiteral("Wirklich alle zurücksetzen?");
    // The German hint likewise repeats adoptKeep's German wording.
    s.settingsSavedHint = QStringLiteral("Pro App gemerkt, sobald du Lautstärke übernehmen klickst. Zurückgesetzt regelt Sonvari sie wieder wie gewohnt.");
    return s;
}

const i18n_settings::Strings& i18n_settings::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_shortcuts::Strings i18n_shortcuts::englishStrings() {
    Strings s;
    s.shortcutsIntro = QStringLiteral("The shortcuts work everywhere, also in games.");
    s.shortcutsToggle = QStringLiteral("Regulation on/off");
    s.shortcutsNextMode = QStringLiteral("Switch mode");
    s.shortcutsLight = QStringLiteral("Light mode");
    s.shortcutsNormal = QStringLiteral("Normal mode");
    s.shortcutsStrong = QStringLiteral("Strong mode");
    s.shortcutsAdopt = QStringLiteral("Adopt volume");
    s.shortcutsTaken = QStringLiteral("Taken by another program");
    // Key names are localised: Ctrl becomes Strg and Shift becomes Umschalt in the German table.
    s.keyCtrl = QStringLiteral("Ctrl");
    s.keyAlt = QStringLiteral("Alt");
    s.keyShift = QStringLiteral("Shift");
    s.shortcutsResetVolume = QStringLiteral("Reset volume");
    return s;
}

i18n_shortcuts::Strings i18n_shortcuts::germanStrings() {
    Strings s;
    s.shortcutsIntro = QStringLiteral("Die Tastenkürzel funktionieren überall, auch im Spiel.");
    s.shortcutsToggle = QStringLiteral("Regelung an/aus");
    s.shortcutsNextMode = QStringLiteral("Modus wechseln");
    s.shortcutsLight = QStringLiteral("Modus Leicht");
    s.shortcutsNormal = QStringLiteral("Modus Normal");
    s.shortcutsStrong = QStringLiteral("Modus Stark");
    s.shortcutsAdopt = QStringLiteral("Lautstärke übernehmen");
    s.shortcutsTaken = QStringLiteral("Von einem anderen Programm belegt");
    s.keyCtrl = QStringLiteral("Strg");
    s.keyAlt = QStringLiteral("Alt");
    s.keyShift = QStringLiteral("Umschalt");
    s.shortcutsResetVolume = QStringLiteral("Lautstärke zurücksetzen");
    return s;
}

const i18n_shortcuts::Strings& i18n_shortcuts::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

i18n_tour::Strings i18n_tour::englishStrings() {
    Strings s;
    s.tourNext = QStringLiteral("Next");
    s.tourSkip = QStringLiteral("Skip");
    // %1 is the current step and %2 the number of steps.
    s.tourCounter = QStringLiteral("%1 / %2");
    s.tourDone = QStringLiteral("Done");
    s.tourHelpTitle = QStringLiteral("Where is everything?");
    s.tourHelpText = QStringLiteral("In one minute, the tour shows you every control in the window, with a voice. It changes none of your settings.");
    s.tourHelpButton = QStringLiteral("Watch the tour");
    // The tour texts use the typographic apostrophe ’ rather than '.
    s.tourStepIntro = QStringLiteral("Hi! Here’s a quick look at Sonvari.");
    s.tourStepMode = QStringLiteral("Choose how firmly Sonvari evens things out: Light, Normal or Strong. Normal suits almost everything.");
    s.tourStepRegulation = QStringLiteral("Limit Only just turns loud parts down. Auto Level also lifts quiet parts.");
    s.tourStepOutput = QStringLiteral("Here you pick where you listen. Automatic is usually right.");
    s.tourStepCable = QStringLiteral("For the best quality, a small audio module is still missing. One click here installs it.");
    s.tourStepAdopt = QStringLiteral("Turned an app down? One click here, and Sonvari keeps exactly that volume. Reset, right next to it, undoes it.");
    s.tourStepApps100 = QStringLiteral("Tip: set apps like YouTube to 100%. Choose your volume with Windows.");
    s.tourStepGraph = QStringLiteral("Watch it live: red is the original, green is what you hear.");
    s.tourStepClose = QStringLiteral("The cross only closes the window. Sonvari keeps running down by the clock.");
    s.tourStepMinimize = QStringLiteral("The dash moves the window to the taskbar.");
    s.tourStepMini = QStringLiteral("The arrow shrinks Sonvari to a tiny display. Double-click brings it back.");
    s.tourStepMenu = QStringLiteral("The menu holds your account, settings and help.");
    s.tourStepOutro = QStringLiteral("That’s it. Enjoy Sonvari!");
    s.tourNewInVersion = QStringLiteral("New in this version:");
    s.tourThatsAll = QStringLiteral("That’s all.");
    return s;
}

i18n_tour::Strings i18n_tour::germanStrings() {
    Strings s;
    s.tourNext = QStringLiteral("Weiter");
    s.tourSkip = QStringLiteral("Überspringen");
    s.tourCounter = QStringLiteral("%1 / %2");
    s.tourDone = QStringLiteral("Fertig");
    s.tourHelpTitle = QStringLiteral("Wo finde ich was?");
    s.tourHelpText = QStringLiteral("Die Tour zeigt dir in einer Minute jeden Knopf im Fenster, mit Stimme. Sie ändert dabei keine Einstellung.");
    s.tourHelpButton = QStringLiteral("Tour ansehen");
    s.tourStepIntro = QStringLiteral("Hallo! Ich zeig dir kurz Sonvari.");
    s.tourStepMode = QStringLiteral("Hier wählst du, wie stark Sonvari ausgleicht: Leicht, Normal oder Stark. Normal passt fast immer.");
    s.tourStepRegulation = QStringLiteral("Begrenzer macht nur Lautes leiser. Auto-Pegel hebt auch leise Stellen an.");
    s.tourStepOutput = QStringLiteral("Hier legst du fest, wo du hörst. Automatisch passt meistens.");
    s.tourStepCable = QStringLiteral("Für beste Qualität fehlt noch ein kleines Audio-Modul. Ein Klick hier installiert es.");
    s.tourStepAdopt = QStringLiteral("Eine App leiser gestellt? Ein Klick hier, und Sonvari hält genau diese Lautstärke. Zurücksetzen daneben macht es wieder rückgängig.");
    s.tourStepApps100 = QStringLiteral("Tipp: Stell Apps wie YouTube auf 100 %. Deine Lautstärke wählst du mit Windows.");
    s.tourStepGraph = QStringLiteral("Hier siehst du live: Rot ist das Original, Grün kommt bei dir an.");
    s.tourStepClose = QStringLiteral("Das Kreuz schließt nur das Fenster. Sonvari läuft unten bei der Uhr weiter.");
    s.tourStepMinimize = QStringLiteral("Der Strich legt das Fenster in die Taskleiste.");
    s.tourStepMini = QStringLiteral("Der Pfeil macht Sonvari ganz klein. Doppelklick holt es zurück.");
    s.tourStepMenu = QStringLiteral("Im Menü findest du dein Konto, Einstellungen und Hilfe.");
    s.tourStepOutro = QStringLiteral("Das war’s. Viel Spaß mit Sonvari!");
    s.tourNewInVersion = QStringLiteral("Neu in dieser Version:");
    s.tourThatsAll = QStringLiteral("Das war’s schon.");
    return s;
}

const i18n_tour::Strings& i18n_tour::strings() {
    static const Strings table = isEnglish() ? englishStrings() : germanStrings();
    return table;
}

const AdoptResetTexts& adoptResetTexts() {
    // The braced initialiser fills AdoptResetTexts in its member order: the button label, then its
    // tooltip with hand-set <br> breaks, then the hotkey hint. Both languages are written inline
    // here rather than through englishStrings and germanStrings. The one chosen on the first call
    // is kept in a local static, like the other tables.
    static const AdoptResetTexts texts = isEnglish() ? AdoptResetTexts{
        QStringLiteral("Reset"),
        QStringLiteral("Forgets the volume kept<br>for this app. Sonvari then<br>regulates it as usual again."),
        QStringLiteral("Also in games: Ctrl+Alt+Shift+L"),
    } : AdoptResetTexts{
        QStringLiteral("Zurücksetzen"),
        QStringLiteral("Vergisst die übernommene Lautstärke<br>dieser App. Sonvari regelt<br>sie dann wieder wie gewohnt."),
        QStringLiteral("Auch im Spiel: Strg+Alt+Umschalt+L"),
    };
    return texts;
}
