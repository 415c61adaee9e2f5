// QSettings' native-format constructors on the simulated host.
//
// On Windows, QSettings("Org", "App") and every other constructor that uses
// the native format reach the registry. Qt on Linux makes them INI files and
// offers no way to plug in another native backend, so the program's own
// executable provides these constructors: they construct the same object
// with the registry format in place of the native one. The format is
// installed on first use if nobody did, and its paths follow a change of the
// host root. The real constructors are found with dlsym(RTLD_NEXT), so nothing
// of Qt's object layout is used here. Constructors that name a file are left
// alone.
#include <dlfcn.h>

#include <QSettings>

#include "platform/qt/settings.h"

namespace sv::qt::detail {
QSettings::Format readyRegistryFormat();
}

namespace {

using FormatScopeCtor = void (*)(QSettings*, QSettings::Format, QSettings::Scope, const QString&, const QString&,
                                 QObject*);

constexpr const char* kCompleteCtor = "_ZN9QSettingsC1ENS_6FormatENS_5ScopeERK7QStringS4_P7QObject";
constexpr const char* kBaseCtor = "_ZN9QSettingsC2ENS_6FormatENS_5ScopeERK7QStringS4_P7QObject";

FormatScopeCtor realFormatScopeCtor(const char* symbol) {
    static FormatScopeCtor complete = reinterpret_cast<FormatScopeCtor>(dlsym(RTLD_NEXT, kCompleteCtor));
    static FormatScopeCtor base = reinterpret_cast<FormatScopeCtor>(dlsym(RTLD_NEXT, kBaseCtor));
    return symbol == kBaseCtor ? base : complete;
}

QSettings::Format effective(QSettings::Format f) {
    if (f != QSettings::NativeFormat && f != sv::qt::registrySettingsFormat()) return f;
    QSettings::Format reg = sv::qt::detail::readyRegistryFormat();
    return reg == QSettings::InvalidFormat ? f : reg;
}

using ParentCtor = void (*)(QSettings*, QObject*);
using ScopeParentCtor = void (*)(QSettings*, QSettings::Scope, QObject*);

template <class Fn>
Fn real(const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

void construct(const char* symbol, QSettings* self, QSettings::Format format, QSettings::Scope scope,
               const QString& org, const QString& app, QObject* parent) {
    realFormatScopeCtor(symbol)(self, effective(format), scope, org, app, parent);
}

}  // namespace

namespace sv::qt::detail {
// Referenced by installRegistrySettingsFormat, so that whoever installs the
// format also links these constructors.
bool nativeConstructorsLinked() { return realFormatScopeCtor(kCompleteCtor) != nullptr; }
}  // namespace sv::qt::detail

// QSettings(QObject* parent) and QSettings(Scope, QObject* parent): the default
// format, made ready (installed, pointing into the current host root) first.
extern "C" void _ZN9QSettingsC1EP7QObject(QSettings* self, QObject* parent) {
    static auto fn = real<ParentCtor>("_ZN9QSettingsC1EP7QObject");
    sv::qt::detail::readyRegistryFormat();
    fn(self, parent);
}
extern "C" void _ZN9QSettingsC2EP7QObject(QSettings* self, QObject* parent) {
    static auto fn = real<ParentCtor>("_ZN9QSettingsC2EP7QObject");
    sv::qt::detail::readyRegistryFormat();
    fn(self, parent);
}
extern "C" void _ZN9QSettingsC1ENS_5ScopeEP7QObject(QSettings* self, QSettings::Scope scope, QObject* parent) {
    static auto fn = real<ScopeParentCtor>("_ZN9QSettingsC1ENS_5ScopeEP7QObject");
    sv::qt::detail::readyRegistryFormat();
    fn(self, scope, parent);
}
extern "C" void _ZN9QSettingsC2ENS_5ScopeEP7QObject(QSettings* self, QSettings::Scope scope, QObject* parent) {
    static auto fn = real<ScopeParentCtor>("_ZN9QSettingsC2ENS_5ScopeEP7QObject");
    sv::qt::detail::readyRegistryFormat();
    fn(self, scope, parent);
}

// QSettings(const QString& organization, const QString& application, QObject* parent)
extern "C" void _ZN9QSettingsC1ERK7QStringS2_P7QObject(QSettings* self, const QString& org, const QString& app,
                                                         QObject* parent) {
    construct(kCompleteCtor, self, QSettings::NativeFormat,
              QSettings::UserScope, org, app, parent);
}
extern "C" void _ZN9QSettingsC2ERK7QStringS2_P7QObject(QSettings* self, const QString& org, const QString& app,
                                                         QObject* parent) {
    construct(kBaseCtor, self, QSettings::NativeFormat,
              QSettings::UserScope, org, app, parent);
}

// QSettings(Scope scope, const QString& organization, const QString& application, QObject* parent)
extern "C" void _ZN9QSettingsC1ENS_5ScopeERK7QStringS3_P7QObject(QSettings* self, QSettings::Scope scope,
                                                                  const QString& org, const QString& app,
                                                                  QObject* parent) {
    construct(kCompleteCtor, self, QSettings::NativeFormat, scope,
              org, app, parent);
}
extern "C" void _ZN9QSettingsC2ENS_5ScopeERK7QStringS3_P7QObject(QSettings* self, QSettings::Scope scope,
                                                                  const QString& org, const QString& app,
                                                                  QObject* parent) {
    construct(kBaseCtor, self, QSettings::NativeFormat, scope,
              org, app, parent);
}

// QSettings(Format format, Scope scope, const QString& organization, const QString& application, QObject* parent)
extern "C" void _ZN9QSettingsC1ENS_6FormatENS_5ScopeERK7QStringS4_P7QObject(QSettings* self, QSettings::Format format,
                                                                             QSettings::Scope scope,
                                                                             const QString& org, const QString& app,
                                                                             QObject* parent) {
    construct(kCompleteCtor, self, format, scope, org, app, parent);
}
extern "C" void _ZN9QSettingsC2ENS_6FormatENS_5ScopeERK7QStringS4_P7QObject(QSettings* self, QSettings::Format format,
                                                                             QSettings::Scope scope,
                                                                             const QString& org, const QString& app,
                                                                             QObject* parent) {
    construct(kBaseCtor, self, format, scope, org, app, parent);
}
