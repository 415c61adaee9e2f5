/*
 * Declares, for each interface area in its own namespace, a record of translated texts and an
 * English and a German builder that each return a filled record. All areas but help also declare
 * an accessor that hands out one shared record. Callers read fields from the accessor's record,
 * while the builders build a new record on every call. Each area also carries two parallel arrays,
 * member pointers and key names, in the record's field order, so a check can walk every field of
 * one or two records with a single index and report a field by its key. The adopt-reset texts sit
 * outside these namespaces, with an accessor but no builders or arrays.
 */
#pragma once
// The interface texts, one record per area, in English and German. Each record is
// filled by one builder per language with the same fields in the same order; the
// accessor builds one process-wide copy on first use in the language of isEnglish().
// A text changes in both builders at once.

#include <QString>

#include "app/language.h"

namespace i18n_main {
// Main-area record with one QString per text, grouped by name prefix (status, badge, tray,
// welcome, survey, class, mode, update, account, adopt, report and others). The struct gives no
// default values, so any field a builder leaves unset is a default-constructed, empty QString, and
// the compiler does not complain. Adding a field means adding it here, setting it in both
// builders, and putting it at the same position in kFields and kKeys.
struct Strings {
    QString appName;
    QString statusSilence;
    QString statusActive;
    QString statusSwitchedOff;
    QString statusOptimal;
    QString statusCalibrating;
    QString statusServiceNotFound;
    QString statusStarting;
    QString badgeActive;
    QString badgeBypass;
    QString trayShow;
    QString trayToggle;
    QString trayQuit;
    QString trayRunningInBackground;
    QString trayEnabled;
    QString trayDisabled;
    QString welcomeTitle;
    QString welcomeText;
    QString welcomeNext;
    QString modeChoiceTitle;
    QString modeChoiceText;
    QString modeChoiceNext;
    QString surveyTitle;
    QString surveyText;
    QString surveyContinue;
    QString surveyOther;
    QString surveyOtherPlaceholder;
    QString surveyFacebook;
    QString surveyInstagram;
    QString surveyTikTok;
    QString surveyReddit;
    QString surveyLinkedIn;
    QString surveyGoogleSearch;
    QString surveyFriends;
    QString surveyMicrosoftStore;
    QString surveyOtherOption;
    QString classUnknown;
    QString classMusic;
    QString classGaming;
    QString classSpeech;
    QString classFilm;
    QString modeCaption;
    QString modeLight;
    QString modeNormal;
    QString modeStrong;
    QString modeLightHint;
    QString modeNormalHint;
    QString modeStrongHint;
    QString updateTitle;
    QString updateNewVersion;
    QString updateText;
    QString updateDownloadNow;
    QString updateRemindLater;
    QString updateAvailableTitle;
    QString updateAvailableBalloon;
    QString updateDownloading;
    QString updateDownloadFailed;
    QString volumeTipTitle;
    QString volumeTipText;
    QString volumeTipGotIt;
    QString regulationTitle;
    QString regulationText;
    QString regulationContinue;
    QString whatsNewTitle;
    QString whatsNewText;
    QString whatsNewGo;
    QString cableOfferTitle;
    QString cableOfferText;
    QString cableOfferInstall;
    QString cableOfferLater;
    QString cableInstalling;
    QString cableInstalled;
    QString cableInstallIncomplete;
    QString cableInstalledRestart;
    QString accountTitle;
    QString accountNotSignedIn;
    QString accountSignIn;
    QString accountSignOut;
    QString accountCreate;
    QString accountEmail;
    QString accountPassword;
    QString accountForgotPassword;
    QString accountWait;
    QString accountSignInFailed;
    QString accountNoServer;
    QString accountBack;
    QString accountOptional;
    QString accountConfirmEmail;
    QString accountTooManyAttempts;
    QString accountSignedInAs;
    QString adoptKeep;
    QString adoptTooltip;
    QString adoptHotkeyHint;
    QString adoptHotkey;
    QString adoptKept;
    QString adoptWaiting;
    QString adoptForSound;
    QString reportTitle;
    QString reportToday;
    QString report7Days;
    QString reportAll;
    QString reportDose;
    QString reportListeningTime;
    QString reportLoudMoments;
    QString reportDeepestCut;
    QString reportRegulated;
    QString reportNoData;
    QString reportBasisWithLevels;
    QString reportBasis;
    QString reportSaveImage;
    QString reportSaveSheet;
    QString reportLessEnergy;
    QString reportTarget;
    // These four fields come after the report group instead of sitting with their own prefix
    // groups. kFields and kKeys list them in this same place. Moving one of them here means moving
    // it in both arrays too, or an index-based walk pairs it with the wrong key.
    QString accountRememberPassword;
    QString reportBasisShort;
    QString menuButton;
    QString reportReduction;
};
// Returns a new, fully filled English record by value on each call, with no caching. Code that
// needs this table whatever the process language is, such as a field-by-field comparison over
// kFields, calls this rather than strings().
Strings englishStrings();
// German counterpart of englishStrings(). Both must set the same fields, because a field that one
// builder skips stays empty in that language only, and nothing at compile time points to it.
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::appName,
    &Strings::statusSilence,
    &Strings::statusActive,
    &Strings::statusSwitchedOff,
    &Strings::statusOptimal,
    &Strings::statusCalibrating,
    &Strings::statusServiceNotFound,
    &Strings::statusStarting,
    &Strings::badgeActive,
    &Strings::badgeBypass,
    &Strings::trayShow,
    &Strings::trayToggle,
    &Strings::trayQuit,
    &Strings::trayRunningInBackground,
    &Strings::trayEnabled,
    &Strings::trayDisabled,
    &Strings::welcomeTitle,
    &Strings::welcomeText,
    &Strings::welcomeNext,
    &Strings::modeChoiceTitle,
    &Strings::modeChoiceText,
    &Strings::modeChoiceNext,
    &Strings::surveyTitle,
    &Strings::surveyText,
    &Strings::surveyContinue,
    &Strings::surveyOther,
    &Strings::surveyOtherPlaceholder,
    &Strings::surveyFacebook,
    &Strings::surveyInstagram,
    &Strings::surveyTikTok,
    &Strings::surveyReddit,
    &Strings::surveyLinkedIn,
    &Strings::surveyGoogleSearch,
    &Strings::surveyFriends,
    &Strings::surveyMicrosoftStore,
    &Strings::surveyOtherOption,
    &Strings::classUnknown,
    &Strings::classMusic,
    &Strings::classGaming,
    &Strings::classSpeech,
    &Strings::classFilm,
    &Strings::modeCaption,
    &Strings::modeLight,
    &Strings::modeNormal,
    &Strings::modeStrong,
    &Strings::modeLightHint,
    &Strings::modeNormalHint,
    &Strings::modeStrongHint,
    &Strings::updateTitle,
    &Strings::updateNewVersion,
    &Strings::updateText,
    &Strings::updateDownloadNow,
    &Strings::updateRemindLater,
    &Strings::updateAvailableTitle,
    &Strings::updateAvailableBalloon,
    &Strings::updateDownloading,
    &Strings::updateDownloadFailed,
    &Strings::volumeTipTitle,
    &Strings::volumeTipText,
    &Strings::volumeTipGotIt,
    &Strings::regulationTitle,
    &Strings::regulationText,
    &Strings::regulationContinue,
    &Strings::whatsNewTitle,
    &Strings::whatsNewText,
    &Strings::whatsNewGo,
    &Strings::cableOfferTitle,
    &Strings::cableOfferText,
    &Strings::cableOfferInstall,
    &Strings::cableOfferLater,
    &Strings::cableInstalling,
    &Strings::cableInstalled,
    &Strings::cableInstallIncomplete,
    &Strings::cableInstalledRestart,
    &Strings::accountTitle,
    &Strings::accountNotSignedIn,
    &Strings::accountSignIn,
    &Strings::accountSignOut,
    &Strings::accountCreate,
    &Strings::accountEmail,
    &Strings::accountPassword,
    &Strings::accountForgotPassword,
    &Strings::accountWait,
    &Strings::accountSignInFailed,
    &Strings::accountNoServer,
    &Strings::accountBack,
    &Strings::accountOptional,
    &Strings::accountConfirmEmail,
    &Strings::accountTooManyAttempts,
    &Strings::accountSignedInAs,
    &Strings::adoptKeep,
    &Strings::adoptTooltip,
    &Strings::adoptHotkeyHint,
    &Strings::adoptHotkey,
    &Strings::adoptKept,
    &Strings::adoptWaiting,
    &Strings::adoptForSound,
    &Strings::reportTitle,
    &Strings::reportToday,
    &Strings::report7Days,
    &Strings::reportAll,
    &Strings::reportDose,
    &Strings::reportListeningTime,
    &Strings::reportLoudMoments,
    &Strings::reportDeepestCut,
    &Strings::reportRegulated,
    &Strings::reportNoData,
    &Strings::reportBasisWithLevels,
    &Strings::reportBasis,
    &Strings::reportSaveImage,
    &Strings::reportSaveSheet,
    &Strings::reportLessEnergy,
    &Strings::reportTarget,
    &Strings::accountRememberPassword,
    &Strings::reportBasisShort,
    &Strings::menuButton,
    &Strings::reportReduction,
};
// Key names for kFields, in the same order: kKeys[i] spells the member that kFields[i] points to.
// For example, index 0 pairs &Strings::appName with "appName", and index 1 pairs
// &Strings::statusSilence with "statusSilence". Each array's size is deduced on its own and this
// header does not tie them together, so an entry added to one array but not the other shifts every
// later pairing by one.
inline constexpr const char* kKeys[] = {
    "appName",
    "statusSilence",
    "statusActive",
    "statusSwitchedOff",
    "statusOptimal",
    "statusCalibrating",
    "statusServiceNotFound",
    "statusStarting",
    "badgeActive",
    "badgeBypass",
    "trayShow",
    "trayToggle",
    "trayQuit",
    "trayRunningInBackground",
    "trayEnabled",
    "trayDisabled",
    "welcomeTitle",
    "welcomeText",
    "welcomeNext",
    "modeChoiceTitle",
    "modeChoiceText",
    "modeChoiceNext",
    "surveyTitle",
    "surveyText",
    "surveyContinue",
    "surveyOther",
    "surveyOtherPlaceholder",
    "surveyFacebook",
    "surveyInstagram",
    "surveyTikTok",
    "surveyReddit",
    "surveyLinkedIn",
    "surveyGoogleSearch",
    "surveyFriends",
    "surveyMicrosoftStore",
    "surveyOtherOption",
    "classUnknown",
    "classMusic",
    "classGaming",
    "classSpeech",
    "classFilm",
    "modeCaption",
    "modeLight",
    "modeNormal",
    "modeStrong",
    "modeLightHint",
    "modeNormalHint",
    "modeStrongHint",
    "updateTitle",
    "updateNewVersion",
    "updateText",
    "updateDownloadNow",
    "updateRemindLater",
    "updateAvailableTitle",
    "updateAvailableBalloon",
    "updateDownloading",
    "updateDownloadFailed",
    "volumeTipTitle",
    "volumeTipText",
    "volumeTipGotIt",
    "regulationTitle",
    "regulationText",
    "regulationContinue",
    "whatsNewTitle",
    "whatsNewText",
    "whatsNewGo",
    "cableOfferTitle",
    "cableOfferText",
    "cableOfferInstall",
    "cableOfferLater",
    "cableInstalling",
    "cableInstalled",
    "cableInstallIncomplete",
    "cableInstalledRestart",
    "accountTitle",
    "accountNotSignedIn",
    "accountSignIn",
    "accountSignOut",
    "accountCreate",
    "accountEmail",
    "accountPassword",
    "accountForgotPassword",
    "accountWait",
    "accountSignInFailed",
    "accountNoServer",
    "accountBack",
    "accountOptional",
    "accountConfirmEmail",
    "accountTooManyAttempts",
    "accountSignedInAs",
    "adoptKeep",
    "adoptTooltip",
    "adoptHotkeyHint",
    "adoptHotkey",
    "adoptKept",
    "adoptWaiting",
    "adoptForSound",
    "reportTitle",
    "reportToday",
    "report7Days",
    "reportAll",
    "reportDose",
    "reportListeningTime",
    "reportLoudMoments",
    "reportDeepestCut",
    "reportRegulated",
    "reportNoData",
    "reportBasisWithLevels",
    "reportBasis",
    "reportSaveImage",
    "reportSaveSheet",
    "reportLessEnergy",
    "reportTarget",
    "accountRememberPassword",
    "reportBasisShort",
    "menuButton",
    "reportReduction",
};
}  // namespace i18n_main

namespace i18n_hint {
// Record for the hintMic, hintCallSound and hintTray texts plus their buttons. Adding a field
// works as in the main record: declare it here, set it in both builders, and add it at the
// matching spot in kFields and kKeys.
struct Strings {
    QString hintMicTitle;
    QString hintMicCallsText;
    QString hintMicText;
    QString hintNoMicText;
    QString hintUseDevice;
    QString hintLeaveIt;
    QString hintOpenRecording;
    QString hintCallSoundTitle;
    QString hintCallSoundText;
    QString hintCallSoundNoSpeakerText;
    QString hintOpenPlayback;
    QString hintTrayMic;
    QString hintTrayCalls;
};
// Builders for the hint area. The QString Strings::* type of kFields binds to i18n_hint::Strings,
// so a pointer into another area's record does not compile here. A wrong string in kKeys, by
// contrast, compiles without complaint.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::hintMicTitle,
    &Strings::hintMicCallsText,
    &Strings::hintMicText,
    &Strings::hintNoMicText,
    &Strings::hintUseDevice,
    &Strings::hintLeaveIt,
    &Strings::hintOpenRecording,
    &Strings::hintCallSoundTitle,
    &Strings::hintCallSoundText,
    &Strings::hintCallSoundNoSpeakerText,
    &Strings::hintOpenPlayback,
    &Strings::hintTrayMic,
    &Strings::hintTrayCalls,
};
// Keys in kFields order. For example, kKeys[6] is "hintOpenRecording", matching kFields[6],
// &Strings::hintOpenRecording.
inline constexpr const char* kKeys[] = {
    "hintMicTitle",
    "hintMicCallsText",
    "hintMicText",
    "hintNoMicText",
    "hintUseDevice",
    "hintLeaveIt",
    "hintOpenRecording",
    "hintCallSoundTitle",
    "hintCallSoundText",
    "hintCallSoundNoSpeakerText",
    "hintOpenPlayback",
    "hintTrayMic",
    "hintTrayCalls",
};
}  // namespace i18n_hint

namespace i18n_compat {
// Record for the compat texts. As in every area, each key string repeats its member name exactly,
// so renaming a member also means editing its key string by hand, since the compiler does not
// check the string.
struct Strings {
    QString compatNotice;
    QString compatWhy;
    QString compatTitle;
    QString compatHelperText;
    QString compatModuleText;
    QString compatOpenSecurity;
    QString compatClose;
};
// Each builder call constructs the whole record again. Code that only shows texts in the process
// language reads the const reference from strings(), which builds one record once and shares it.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::compatNotice,
    &Strings::compatWhy,
    &Strings::compatTitle,
    &Strings::compatHelperText,
    &Strings::compatModuleText,
    &Strings::compatOpenSecurity,
    &Strings::compatClose,
};
// Keys in field order. For example, kKeys[2] is "compatTitle", the key for kFields[2],
// &Strings::compatTitle, after compatNotice at 0 and compatWhy at 1.
inline constexpr const char* kKeys[] = {
    "compatNotice",
    "compatWhy",
    "compatTitle",
    "compatHelperText",
    "compatModuleText",
    "compatOpenSecurity",
    "compatClose",
};
}  // namespace i18n_compat

namespace i18n_consent {
// Record for the consent dialog's texts, including the headings, checkbox labels and explanations
// of its statistics, extended and Ai sections.
struct Strings {
    QString consentAppName;
    QString consentTitle;
    QString consentIntro;
    QString consentStatisticsHeading;
    QString consentAnonymous;
    QString consentAnonymousText;
    QString consentExtendedHeading;
    QString consentExtended;
    QString consentExtendedText;
    QString consentAiHeading;
    QString consentAi;
    QString consentAiText;
    QString consentDone;
    QString consentPrivacyLink;
    // Held as a translatable field like any text, so each builder supplies its own value, and a
    // walk over kFields treats it the same as the visible texts.
    QString consentPrivacyUrl;
    QString consentClose;
};
// Builders for the consent area. A field either builder omits is empty only in that language's
// record.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::consentAppName,
    &Strings::consentTitle,
    &Strings::consentIntro,
    &Strings::consentStatisticsHeading,
    &Strings::consentAnonymous,
    &Strings::consentAnonymousText,
    &Strings::consentExtendedHeading,
    &Strings::consentExtended,
    &Strings::consentExtendedText,
    &Strings::consentAiHeading,
    &Strings::consentAi,
    &Strings::consentAiText,
    &Strings::consentDone,
    &Strings::consentPrivacyLink,
    &Strings::consentPrivacyUrl,
    &Strings::consentClose,
};
// Keys in field order. For example, kKeys[14] is "consentPrivacyUrl" and kKeys[15] is
// "consentClose", the last entry, matching the last member of the struct.
inline constexpr const char* kKeys[] = {
    "consentAppName",
    "consentTitle",
    "consentIntro",
    "consentStatisticsHeading",
    "consentAnonymous",
    "consentAnonymousText",
    "consentExtendedHeading",
    "consentExtended",
    "consentExtendedText",
    "consentAiHeading",
    "consentAi",
    "consentAiText",
    "consentDone",
    "consentPrivacyLink",
    "consentPrivacyUrl",
    "consentClose",
};
}  // namespace i18n_consent

namespace i18n_feedback {
// Record for the feedback form. It holds the kind labels, prompts, field labels, the sending
// state, validation and error messages, the thank-you text and notes.
struct Strings {
    QString feedbackKindFeedback;
    QString feedbackKindProblem;
    QString feedbackPromptFeedback;
    QString feedbackPromptProblem;
    QString feedbackName;
    QString feedbackEmail;
    QString feedbackSend;
    QString feedbackSending;
    QString feedbackEmptyMessage;
    QString feedbackNeedEmail;
    QString feedbackBadEmail;
    QString feedbackNoConnection;
    QString feedbackNotEnabled;
    QString feedbackTooLarge;
    QString feedbackTooMany;
    QString feedbackDeclined;
    QString feedbackThanks;
    QString feedbackAttachmentsNote;
    QString feedbackExtraNote;
    QString feedbackPrivacy;
};
// Builders for the feedback area. strings() below returns a const reference to one shared record,
// so a caller cannot change a text in place.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::feedbackKindFeedback,
    &Strings::feedbackKindProblem,
    &Strings::feedbackPromptFeedback,
    &Strings::feedbackPromptProblem,
    &Strings::feedbackName,
    &Strings::feedbackEmail,
    &Strings::feedbackSend,
    &Strings::feedbackSending,
    &Strings::feedbackEmptyMessage,
    &Strings::feedbackNeedEmail,
    &Strings::feedbackBadEmail,
    &Strings::feedbackNoConnection,
    &Strings::feedbackNotEnabled,
    &Strings::feedbackTooLarge,
    &Strings::feedbackTooMany,
    &Strings::feedbackDeclined,
    &Strings::feedbackThanks,
    &Strings::feedbackAttachmentsNote,
    &Strings::feedbackExtraNote,
    &Strings::feedbackPrivacy,
};
// Keys in field order. For example, kKeys[8] is "feedbackEmptyMessage", matching
// &Strings::feedbackEmptyMessage at kFields[8].
inline constexpr const char* kKeys[] = {
    "feedbackKindFeedback",
    "feedbackKindProblem",
    "feedbackPromptFeedback",
    "feedbackPromptProblem",
    "feedbackName",
    "feedbackEmail",
    "feedbackSend",
    "feedbackSending",
    "feedbackEmptyMessage",
    "feedbackNeedEmail",
    "feedbackBadEmail",
    "feedbackNoConnection",
    "feedbackNotEnabled",
    "feedbackTooLarge",
    "feedbackTooMany",
    "feedbackDeclined",
    "feedbackThanks",
    "feedbackAttachmentsNote",
    "feedbackExtraNote",
    "feedbackPrivacy",
};
}  // namespace i18n_feedback

namespace i18n_help {
// Record for the help page. Question and answer texts sit in pairs, with extra button and link
// texts between some of the pairs.
struct Strings {
    QString helpNoSoundQ;
    QString helpNoSoundA;
    QString helpDelayQ;
    QString helpDelayA;
    QString helpModesQ;
    QString helpModesA;
    QString helpAdoptQ;
    QString helpAdoptA;
    QString helpShortcutsQ;
    QString helpShortcutsA;
    QString helpAllShortcuts;
    QString helpNotRegulatingQ;
    QString helpNotRegulatingA;
    QString helpDataQ;
    QString helpDataA;
    QString helpOpenPrivacy;
    QString helpReportQ;
    QString helpReportA;
    QString helpReportButton;
    QString helpVersionQ;
    QString helpVersionA;
};
// This namespace declares only the two builders and no strings() accessor. A caller therefore gets
// a new record on each call and must pick between englishStrings() and germanStrings() itself, for
// instance by testing isEnglish().
Strings englishStrings();
Strings germanStrings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::helpNoSoundQ,
    &Strings::helpNoSoundA,
    &Strings::helpDelayQ,
    &Strings::helpDelayA,
    &Strings::helpModesQ,
    &Strings::helpModesA,
    &Strings::helpAdoptQ,
    &Strings::helpAdoptA,
    &Strings::helpShortcutsQ,
    &Strings::helpShortcutsA,
    &Strings::helpAllShortcuts,
    &Strings::helpNotRegulatingQ,
    &Strings::helpNotRegulatingA,
    &Strings::helpDataQ,
    &Strings::helpDataA,
    &Strings::helpOpenPrivacy,
    &Strings::helpReportQ,
    &Strings::helpReportA,
    &Strings::helpReportButton,
    &Strings::helpVersionQ,
    &Strings::helpVersionA,
};
// Keys in field order. Questions sit at even indices only up to helpShortcutsQ at 8.
// helpAllShortcuts at 10 shifts the later pairs, so helpNotRegulatingQ is at 11 and helpVersionA
// is last at 20. Code that pairs entries by index parity would misread them after index 10.
inline constexpr const char* kKeys[] = {
    "helpNoSoundQ",
    "helpNoSoundA",
    "helpDelayQ",
    "helpDelayA",
    "helpModesQ",
    "helpModesA",
    "helpAdoptQ",
    "helpAdoptA",
    "helpShortcutsQ",
    "helpShortcutsA",
    "helpAllShortcuts",
    "helpNotRegulatingQ",
    "helpNotRegulatingA",
    "helpDataQ",
    "helpDataA",
    "helpOpenPrivacy",
    "helpReportQ",
    "helpReportA",
    "helpReportButton",
    "helpVersionQ",
    "helpVersionA",
};
}  // namespace i18n_help

namespace i18n_menu {
// Record for the menu entries and the menuPagePending text. The main area's menuButton is a
// separate field in i18n_main and does not appear here.
struct Strings {
    QString menuBack;
    QString menuReport;
    QString menuNews;
    QString menuGoals;
    QString menuRate;
    QString menuFeedback;
    QString menuShortcuts;
    QString menuSettings;
    QString menuHelp;
    QString menuPagePending;
};
// Builders for the menu area, with strings() as the cached accessor in the process language.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::menuBack,
    &Strings::menuReport,
    &Strings::menuNews,
    &Strings::menuGoals,
    &Strings::menuRate,
    &Strings::menuFeedback,
    &Strings::menuShortcuts,
    &Strings::menuSettings,
    &Strings::menuHelp,
    &Strings::menuPagePending,
};
// Keys in field order. For example, kKeys[0] is "menuBack" and kKeys[9] is "menuPagePending", the
// last member.
inline constexpr const char* kKeys[] = {
    "menuBack",
    "menuReport",
    "menuNews",
    "menuGoals",
    "menuRate",
    "menuFeedback",
    "menuShortcuts",
    "menuSettings",
    "menuHelp",
    "menuPagePending",
};
}  // namespace i18n_menu

namespace i18n_msg {
// One record holds two prefixes: msg texts for the message list and its balloon, followed by rate
// texts for the rating prompt.
struct Strings {
    QString msgTitle;
    QString msgNone;
    QString msgOffline;
    QString msgLater;
    QString msgGotIt;
    QString msgLearnMore;
    QString msgClose;
    QString msgBalloonTitle;
    QString msgNewMessages;
    // The rate fields start here inside the msg area. They are distinct from the ratePage fields
    // of i18n_rate, and each sits only in this record and its arrays.
    QString rateQuestion;
    QString rateIntro;
    QString rateCommentPlaceholder;
    QString rateSend;
    QString rateLater;
    QString rateNever;
    QString rateThanksFeedback;
    QString rateOnStore;
    QString rateReportProblem;
    QString rateStoreOnly;
    QString rateStoreWeb;
    QString rateCounter;
    QString rateDelete;
    QString ratePending;
    QString rateStarsOf;
    QString rateStarsHint;
    QString rateHandingOver;
    QString rateThanksRating;
    QString rateAddWords;
    QString rateSubmit;
    QString rateGotIt;
};
// Builders for the msg area. Both builders must set the msg and the rate fields alike.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::msgTitle,
    &Strings::msgNone,
    &Strings::msgOffline,
    &Strings::msgLater,
    &Strings::msgGotIt,
    &Strings::msgLearnMore,
    &Strings::msgClose,
    &Strings::msgBalloonTitle,
    &Strings::msgNewMessages,
    &Strings::rateQuestion,
    &Strings::rateIntro,
    &Strings::rateCommentPlaceholder,
    &Strings::rateSend,
    &Strings::rateLater,
    &Strings::rateNever,
    &Strings::rateThanksFeedback,
    &Strings::rateOnStore,
    &Strings::rateReportProblem,
    &Strings::rateStoreOnly,
    &Strings::rateStoreWeb,
    &Strings::rateCounter,
    &Strings::rateDelete,
    &Strings::ratePending,
    &Strings::rateStarsOf,
    &Strings::rateStarsHint,
    &Strings::rateHandingOver,
    &Strings::rateThanksRating,
    &Strings::rateAddWords,
    &Strings::rateSubmit,
    &Strings::rateGotIt,
};
// Keys in field order. The rate block begins at index 9 with "rateQuestion", right after
// "msgNewMessages" at 8.
inline constexpr const char* kKeys[] = {
    "msgTitle",
    "msgNone",
    "msgOffline",
    "msgLater",
    "msgGotIt",
    "msgLearnMore",
    "msgClose",
    "msgBalloonTitle",
    "msgNewMessages",
    "rateQuestion",
    "rateIntro",
    "rateCommentPlaceholder",
    "rateSend",
    "rateLater",
    "rateNever",
    "rateThanksFeedback",
    "rateOnStore",
    "rateReportProblem",
    "rateStoreOnly",
    "rateStoreWeb",
    "rateCounter",
    "rateDelete",
    "ratePending",
    "rateStarsOf",
    "rateStarsHint",
    "rateHandingOver",
    "rateThanksRating",
    "rateAddWords",
    "rateSubmit",
    "rateGotIt",
};
}  // namespace i18n_msg

namespace i18n_news {
// Record for the news texts. goalsNone sits here among the news fields, at index 1, rather than in
// its own area.
struct Strings {
    QString newsNone;
    QString goalsNone;
    QString newsOffline;
    QString newsRefresh;
    QString newsChecking;
    QString newsRetry;
    QString newsLineNew;
    QString newsLineCount;
    QString newsRead;
    QString newsBadgeOne;
    QString newsBadgeMany;
};
// Builders for the news area. newsBadgeOne and newsBadgeMany are separate fields, so each builder
// sets both forms.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::newsNone,
    &Strings::goalsNone,
    &Strings::newsOffline,
    &Strings::newsRefresh,
    &Strings::newsChecking,
    &Strings::newsRetry,
    &Strings::newsLineNew,
    &Strings::newsLineCount,
    &Strings::newsRead,
    &Strings::newsBadgeOne,
    &Strings::newsBadgeMany,
};
// Keys in field order. For example, kKeys[1] is "goalsNone", matching its position in the struct.
inline constexpr const char* kKeys[] = {
    "newsNone",
    "goalsNone",
    "newsOffline",
    "newsRefresh",
    "newsChecking",
    "newsRetry",
    "newsLineNew",
    "newsLineCount",
    "newsRead",
    "newsBadgeOne",
    "newsBadgeMany",
};
}  // namespace i18n_news

namespace i18n_rate {
// Record for the rating page texts, all under the ratePage prefix, which keeps them apart from the
// rate fields in i18n_msg.
struct Strings {
    QString ratePageStarsHint;
    QString ratePageUsOnly;
    QString ratePageComment;
    QString ratePageSaving;
    QString ratePageUpdated;
    QString ratePageStarsChange;
    QString ratePageSendFailed;
    QString ratePageStoreFailed;
};
// Builders for the rate area, with strings() as the cached accessor.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::ratePageStarsHint,
    &Strings::ratePageUsOnly,
    &Strings::ratePageComment,
    &Strings::ratePageSaving,
    &Strings::ratePageUpdated,
    &Strings::ratePageStarsChange,
    &Strings::ratePageSendFailed,
    &Strings::ratePageStoreFailed,
};
// Keys in field order. For example, kKeys[7] is "ratePageStoreFailed", the last member.
inline constexpr const char* kKeys[] = {
    "ratePageStarsHint",
    "ratePageUsOnly",
    "ratePageComment",
    "ratePageSaving",
    "ratePageUpdated",
    "ratePageStarsChange",
    "ratePageSendFailed",
    "ratePageStoreFailed",
};
}  // namespace i18n_rate

namespace i18n_settings {
// Record for the settings page. It covers startup choices, language choices, the log folder
// button, and the saved-volumes list with its none, one and many forms and the reset texts.
struct Strings {
    QString settingsStartup;
    QString settingsStartWithWindows;
    QString settingsStartWithWindowsHint;
    QString settingsAutostartRefused;
    QString settingsShowAtStart;
    QString settingsStartLast;
    QString settingsStartWindow;
    QString settingsStartTray;
    QString settingsStartHint;
    QString settingsLanguage;
    QString settingsLanguageAuto;
    QString settingsLanguageGerman;
    QString settingsLanguageEnglish;
    QString settingsLanguageRestart;
    QString settingsOpenLogFolder;
    QString settingsSavedVolumes;
    QString settingsSavedNone;
    QString settingsSavedOne;
    QString settingsSavedMany;
    QString settingsResetAll;
    QString settingsResetConfirm;
    QString settingsSavedHint;
};
// Builders for the settings area. The language choice labels are ordinary fields here, so each
// builder supplies its own wording for all three options.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::settingsStartup,
    &Strings::settingsStartWithWindows,
    &Strings::settingsStartWithWindowsHint,
    &Strings::settingsAutostartRefused,
    &Strings::settingsShowAtStart,
    &Strings::settingsStartLast,
    &Strings::settingsStartWindow,
    &Strings::settingsStartTray,
    &Strings::settingsStartHint,
    &Strings::settingsLanguage,
    &Strings::settingsLanguageAuto,
    &Strings::settingsLanguageGerman,
    &Strings::settingsLanguageEnglish,
    &Strings::settingsLanguageRestart,
    &Strings::settingsOpenLogFolder,
    &Strings::settingsSavedVolumes,
    &Strings::settingsSavedNone,
    &Strings::settingsSavedOne,
    &Strings::settingsSavedMany,
    &Strings::settingsResetAll,
    &Strings::settingsResetConfirm,
    &Strings::settingsSavedHint,
};
// Keys in field order. For example, kKeys[16] through kKeys[18] are "settingsSavedNone",
// "settingsSavedOne" and "settingsSavedMany", in that order.
inline constexpr const char* kKeys[] = {
    "settingsStartup",
    "settingsStartWithWindows",
    "settingsStartWithWindowsHint",
    "settingsAutostartRefused",
    "settingsShowAtStart",
    "settingsStartLast",
    "settingsStartWindow",
    "settingsStartTray",
    "settingsStartHint",
    "settingsLanguage",
    "settingsLanguageAuto",
    "settingsLanguageGerman",
    "settingsLanguageEnglish",
    "settingsLanguageRestart",
    "settingsOpenLogFolder",
    "settingsSavedVolumes",
    "settingsSavedNone",
    "settingsSavedOne",
    "settingsSavedMany",
    "settingsResetAll",
    "settingsResetConfirm",
    "settingsSavedHint",
};
}  // namespace i18n_settings

namespace i18n_shortcuts {
// Record for the shortcuts page. It holds the action labels, the shortcutsTaken message, the
// modifier key names and the volume-reset label.
struct Strings {
    QString shortcutsIntro;
    QString shortcutsToggle;
    QString shortcutsNextMode;
    QString shortcutsLight;
    QString shortcutsNormal;
    QString shortcutsStrong;
    QString shortcutsAdopt;
    QString shortcutsTaken;
    // The modifier key names are translatable fields like the others, so each builder sets its own
    // spelling for each of them.
    QString keyCtrl;
    QString keyAlt;
    QString keyShift;
    QString shortcutsResetVolume;
};
// Builders for the shortcuts area, with strings() as the cached accessor.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::shortcutsIntro,
    &Strings::shortcutsToggle,
    &Strings::shortcutsNextMode,
    &Strings::shortcutsLight,
    &Strings::shortcutsNormal,
    &Strings::shortcutsStrong,
    &Strings::shortcutsAdopt,
    &Strings::shortcutsTaken,
    &Strings::keyCtrl,
    &Strings::keyAlt,
    &Strings::keyShift,
    &Strings::shortcutsResetVolume,
};
// Keys in field order. shortcutsResetVolume comes last at index 11, after the three key names at 8
// to 10.
inline constexpr const char* kKeys[] = {
    "shortcutsIntro",
    "shortcutsToggle",
    "shortcutsNextMode",
    "shortcutsLight",
    "shortcutsNormal",
    "shortcutsStrong",
    "shortcutsAdopt",
    "shortcutsTaken",
    "keyCtrl",
    "keyAlt",
    "keyShift",
    "shortcutsResetVolume",
};
}  // namespace i18n_shortcuts

namespace i18n_tour {
// Record for the guided tour: navigation and counter texts, the help box, one text per tourStep,
// and the closing texts.
struct Strings {
    QString tourNext;
    QString tourSkip;
    QString tourCounter;
    QString tourDone;
    QString tourHelpTitle;
    QString tourHelpText;
    QString tourHelpButton;
    QString tourStepIntro;
    QString tourStepMode;
    QString tourStepRegulation;
    QString tourStepOutput;
    QString tourStepCable;
    QString tourStepAdopt;
    QString tourStepApps100;
    QString tourStepGraph;
    QString tourStepClose;
    QString tourStepMinimize;
    QString tourStepMini;
    QString tourStepMenu;
    QString tourStepOutro;
    QString tourNewInVersion;
    QString tourThatsAll;
};
// Builders for the tour area. Each tourStep field is set separately in each builder.
Strings englishStrings();
Strings germanStrings();
// The process-wide table in the process's language, built on first use.
const Strings& strings();
// Every field in declaration order, with its key (for checks over whole tables).
inline constexpr QString Strings::*kFields[] = {
    &Strings::tourNext,
    &Strings::tourSkip,
    &Strings::tourCounter,
    &Strings::tourDone,
    &Strings::tourHelpTitle,
    &Strings::tourHelpText,
    &Strings::tourHelpButton,
    &Strings::tourStepIntro,
    &Strings::tourStepMode,
    &Strings::tourStepRegulation,
    &Strings::tourStepOutput,
    &Strings::tourStepCable,
    &Strings::tourStepAdopt,
    &Strings::tourStepApps100,
    &Strings::tourStepGraph,
    &Strings::tourStepClose,
    &Strings::tourStepMinimize,
    &Strings::tourStepMini,
    &Strings::tourStepMenu,
    &Strings::tourStepOutro,
    &Strings::tourNewInVersion,
    &Strings::tourThatsAll,
};
// Keys in field order. The step texts run from "tourStepIntro" at index 7 to "tourStepOutro" at
// index 18.
inline constexpr const char* kKeys[] = {
    "tourNext",
    "tourSkip",
    "tourCounter",
    "tourDone",
    "tourHelpTitle",
    "tourHelpText",
    "tourHelpButton",
    "tourStepIntro",
    "tourStepMode",
    "tourStepRegulation",
    "tourStepOutput",
    "tourStepCable",
    "tourStepAdopt",
    "tourStepApps100",
    "tourStepGraph",
    "tourStepClose",
    "tourStepMinimize",
    "tourStepMini",
    "tourStepMenu",
    "tourStepOutro",
    "tourNewInVersion",
    "tourThatsAll",
};
}  // namespace i18n_tour

// The three texts of the adopt-reset control, chosen on first use by isEnglish().
struct AdoptResetTexts {
    // These three texts are separate from i18n_main's adoptTooltip and adoptHotkeyHint, so
    // changing one does not change the other. No kFields or kKeys array lists these fields.
    QString adoptResetLabel;
    QString adoptResetTooltip;
    QString adoptResetHotkeyHint;
};
// Returns a const reference to the one shared record rather than a copy. Because the language is
// chosen on the first call, a later change to what isEnglish() returns does not alter the texts
// this returns.
const AdoptResetTexts& adoptResetTexts();
