/*
 * Checks how the base address for web calls is chosen. builtInApiBase() is the fallback.
 * webApiBase() reads the "accountApiBase" setting and keeps only the program's own HTTPS host or a
 * loopback address. validateApiBaseOverride() and apiBaseFromEnvironment() apply stricter
 * loopback-only rules to the SONVARI_API_BASE variable. The file also checks that
 * sharedNetworkAccessManager() hands out one application-owned manager that follows redirects only
 * within the same origin.
 */
#include <QNetworkAccessManager>
#include <QSettings>
#include <cstdlib>

#include "app/deployment.h"
#include "online/web_api.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

// Computed once at static start-up; every rejected case below is expected to fall back to exactly
// this value.
const QString kBuiltIn = builtInApiBase();

class WebApiBase : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
    }
};

TEST_F(WebApiBase, BuiltInBaseIsHttpsHostOnly) {
    EXPECT_TRUE(kBuiltIn.startsWith("https://"));
    EXPECT_FALSE(kBuiltIn.endsWith('/'));
    EXPECT_EQ(kBuiltIn.count('/'), 2);
}

TEST_F(WebApiBase, AccountSettingIsTakenOnlyWhenSafe) {
    const QString own = QStringLiteral("https://") + QLatin1String(Sonvari::Deployment::kWebSiteHost);
    struct Case {
        QString stored;  // null: not set
        QString expected;
    };
    const Case cases[] = {
        {QString(), kBuiltIn},
        {own + "/", own},
        {own + "//", own + "/"},
        {"  " + own + ":8443  ", own + ":8443"},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
        {"https://127.0.0.1:8123/", "https://127.0.0.1:8123"},
        {"http://localhost:9/", "http://localhost:9"},
        // The password, token and device id go to no other host.
        {"https://api.example.org/", kBuiltIn},
        {own + ".example.org", kBuiltIn},
        {"http://" + QLatin1String(Sonvari::Deployment::kWebSiteHost), kBuiltIn},
        {"http://example.org", kBuiltIn},
        {"http://127.0.0.2", kBuiltIn},
        {"ftp://127.0.0.1", kBuiltIn},
        {"", kBuiltIn},
        {"   ", kBuiltIn},
        {"https://", kBuiltIn},
        {"not a url", kBuiltIn},
    };
    for (const Case& c : cases) {
        {
            // The inner scope destroys the QSettings object before webApiBase() runs, so the
            // stored or removed value is written back first.
            QSettings s(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
            // A null QString removes the key; the empty string "" is a separate case that is
            // actually stored.
            if (!c.stored.isNull())
                s.setValue("accountApiBase", c.stored);
            else
                s.remove("accountApiBase");
        }
        EXPECT_EQ(webApiBase(), c.expected) << c.stored.toStdString();
    }
}

TEST(ApiBaseOverride, OnlyLoopbackAddressesPass) {
    const std::string builtIn = kBuiltIn.toStdString();
    struct Case {
        const char* text;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, builtIn},
        {"", builtIn},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://localhost:8080// ", "http://localhost:8080"},
        {"  https://127.0.0.1", "https://127.0.0.1"},
        {"http://LOCALHOST:1", "http://localhost:1"},
        {"http://[::1]:5000", "http://[::1]:5000"},
        {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
        {"http://127.0.0.1:123456", builtIn},
        {"http://127.0.0.1:", builtIn},
        {"http://127.0.0.1:80a", builtIn},
        {"http://127.0.0.1/api", builtIn},
        {"http://127.0.0.1:80/api", builtIn},
        {"HTTP://127.0.0.1", builtIn},
        {"http://example.org", builtIn},
        {"http://127.0.0.1.example.org", builtIn},
        {"http://user@127.0.0.1", builtIn},
        {"http://[::1", builtIn},
        {"http://[::2]:80", builtIn},
        {"http://", builtIn},
        {"file:///etc/passwd", builtIn},
    };
    // A null pointer is printed as "(null)" because streaming a null char pointer is undefined.
    for (const Case& c : cases) EXPECT_EQ(validateApiBaseOverride(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(ApiBaseOverride, EnvironmentIsReadOnEveryCall) {
    ::unsetenv("SONVARI_API_BASE");
    EXPECT_EQ(apiBaseFromEnvironment(), kBuiltIn.toStdString());
    ::setenv("SONVARI_API_BASE", "http://localhost:8080/", 1);
    EXPECT_EQ(apiBaseFromEnvironment(), "http://localhost:8080");
    ::setenv("SONVARI_API_BASE", "http://203.0.113.9:8080", 1);
    EXPECT_EQ(apiBaseFromEnvironment(), kBuiltIn.toStdString());
    ::unsetenv("SONVARI_API_BASE");
}

// The same pointer is returned twice, and it is parented to the application object, so its
// lifetime follows the application.
TEST(SharedNetworkAccess, OneManagerWithSameOriginRedirects) {
    svtest::ensureQtApp();
    QNetworkAccessManager* a = sharedNetworkAccessManager();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, sharedNetworkAccessManager());
    EXPECT_EQ(a->parent(), QCoreApplication::instance());
    EXPECT_EQ(a->redirectPolicy(), QNetworkRequest::SameOriginRedirectPolicy);
}

}  // namespace
