/*
 * Runs each web request on a worker thread with libcurl and reports the result to a QObject on the
 * thread that made it. WebReply::start copies the request into a shared Transfer and starts the
 * worker. Transfer::run performs one curl transfer per hop and decides redirects itself from what
 * onHeader records. onBody appends body bytes to a bounded window under the transfer's mutex and
 * posts a queued pump() to the reply; pump drains the window, headers, address and end state, then
 * wakes the worker. Either side may let go first: detach clears the receiver and sets abandoned,
 * after which the worker's callbacks abort curl.
 */
#include "online/web_request.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QTimer>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/worker_threads.h"
#include "online/schedule_clock.h"

namespace Sonvari {

namespace {

// What the worker may hold of a body before the GUI thread has taken it.
constexpr std::size_t kWindowBytes = 1024 * 1024;
// What the library reads from the connection at a time.
constexpr long kReadBufferBytes = 128 * 1024;
// All header lines of one answer.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// How often a waiting worker looks at the program's stop.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(-1) == b.port(-1);
}

// Needs an absolute http or https address with a host. User information is not looked at here;
// redirectAllowed checks it separately.
bool webAddress(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

// Sizes are carried over explicitly, so embedded zero bytes survive in both directions.
std::string toStd(const QByteArray& bytes) { return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())); }

QByteArray fromStd(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

// Only the letters A to Z are folded; every other byte must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Strips blanks at the front, and also CR and LF at the end, since curl hands header lines over
// with their line break.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The function-local static runs the global set-up only once per process, on the first start()
// that reaches a web address.
void initCurlOnce() {
    // Before any worker: the library's global set-up is not for two threads
    // at once in every build.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

}  // namespace

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool downloadAddressAllowed(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

// None and AnyHttpsHost both fall through to the download rules, but only AnyHttpsHost can return
// true there, so None refuses every redirect.
bool redirectAllowed(const QUrl& from, const QUrl& to, RedirectRule rule) {
    const bool toHttps = to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const bool fromHttps = from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // From http to https passes, from http to http passes, and from https to http fails.
    if (rule == RedirectRule::NoLessSafe) return webAddress(to) && to.userInfo().isEmpty() && (toHttps || !fromHttps);
    // A change of scheme fails here too, since the scheme is part of the origin.
    if (rule == RedirectRule::SameOrigin) return webAddress(to) && to.userInfo().isEmpty() && sameOrigin(from, to);
    if (!downloadAddressAllowed(to)) return false;
    // Never down to plain http; plain http stays among loopback addresses.
    if (!toHttps && (fromHttps || !isLoopbackHost(from.host()))) return false;
    return rule == RedirectRule::AnyHttpsHost;
}

// Names are compared ignoring case, so "authorization" is dropped too.
bool isOriginBoundHeader(const QByteArray& name) {
    for (const char* bound : {"Authorization", "Cookie", "If-None-Match", "Proxy-Authorization"})
        if (name.compare(bound, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString webOutcomeWord(WebOutcome outcome) {
    switch (outcome) {
    case WebOutcome::Ok: return QStringLiteral("ok");
    case WebOutcome::AddressRefused: return QStringLiteral("address_refused");
    case WebOutcome::RedirectRefused: return QStringLiteral("redirect_refused");
    case WebOutcome::TooLarge: return QStringLiteral("too_large");
    case WebOutcome::LengthMissing: return QStringLiteral("length_missing");
    case WebOutcome::TimedOut: return QStringLiteral("timeout");
    case WebOutcome::Stalled: return QStringLiteral("stalled");
    case WebOutcome::Incomplete: return QStringLiteral("incomplete");
    case WebOutcome::NetworkError: return QStringLiteral("network_error");
    case WebOutcome::SinkError: return QStringLiteral("file_error");
    case WebOutcome::Cancelled: return QStringLiteral("cancelled");
    }
    // Reached only for a value outside the enum's listed members.
    return QStringLiteral("unknown");
}

// Shared by the reply (GUI thread) and its worker. The request's parts are
// plain copies made before the worker starts; everything after that goes
// through `mutex`.
struct WebReply::Transfer {
    // The request, read only by the worker.
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The cap on one answer's body, clamped to at least 0 by start(). With 0, any body byte or any
    // positive announced length ends the request as TooLarge.
    qint64 maxBytes = 0;
    RedirectRule redirects = RedirectRule::SameOrigin;
    // Redirects followed before the next one is refused; 0 refuses the first.
    int maxRedirects = 5;
    bool lengthRequired = false;
    bool bodyOnlyFor200 = false;

    std::mutex mutex;
    std::condition_variable changed;
    // Set by detach() and read without the mutex by stopWanted, so the curl callbacks can stop the
    // transfer without taking the lock.
    std::atomic<bool> abandoned{false};
    WebReply* receiver = nullptr;  // null once the reply has let go
    // True while a queued pump() is pending, so a stream of body pieces posts at most one call
    // until pump clears the flag.
    bool notifyPosted = false;
    std::string window;  // body bytes the GUI thread has not taken yet
    // The final answer, once its headers are through.
    bool answered = false;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> answerHeaders;
    // -1 when no usable Content-Length came or a Transfer-Encoding was present.
    qint64 announced = -1;
    // The latest redirect target, set even when that redirect is refused.
    std::string finalUrl;
    bool ended = false;
    WebOutcome outcome = WebOutcome::NetworkError;
    std::string detail;

    // Worker only: the answer being read.
    struct Hop {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        // Counts every header line of this hop, interim answers included, against kMaxHeaderBytes.
        std::size_t headerBytes = 0;
        // Set at the blank line of an answer that is neither interim nor a followed redirect; only
        // then does onBody accept bytes.
        bool final = false;
        bool redirect = false;  // a redirect's headers are through
        std::string location;
        bool stopAtHeaders = false;  // a non-200 that is not read
        std::optional<WebOutcome> failure;
        // Body bytes of this hop already put into the window, checked against maxBytes.
        qint64 taken = 0;
    } hop;
    const WorkerStop* stop = nullptr;

    // Every callback checks this, so an abandon or the program's stop aborts curl at its next
    // callback or progress tick.
    bool stopWanted() const { return abandoned.load(std::memory_order_acquire) || (stop && stop->requested()); }

    // Under `mutex`.
    void postLocked() {
        // Called with the mutex held. detach() clears receiver under that same mutex, so no call
        // is posted once the reply has let go.
        if (!receiver || notifyPosted) return;
        notifyPosted = true;
        WebReply* r = receiver;
        QMetaObject::invokeMethod(r, [r] { r->pump(); }, Qt::QueuedConnection);
    }

    const std::string* hopHeader(std::string_view name) const {
        for (const auto& [n, v] : hop.headers)
            if (equalsNoCase(n, name)) return &v;
        return nullptr;
    }

    void run(const WorkerStop& workerStop);
    bool perform(CURL* curl, const std::string& currentUrl, const std::string& currentMethod, bool withBody,
                 bool crossOrigin, std::string* errorText, CURLcode* code);
    std::size_t onHeader(const char* data, std::size_t size);
    std::size_t onBody(const char* data, std::size_t size);
    void end(WebOutcome outcome, const std::string& detail);
};

namespace {

// Curl calls these on the worker inside curl_easy_perform. Returning fewer bytes than given makes
// curl abort the transfer with a write error.
std::size_t headerCallback(char* data, std::size_t size, std::size_t n, void* user) {
    return static_cast<WebReply::Transfer*>(user)->onHeader(data, size * n);
}

std::size_t writeCallback(char* data, std::size_t size, std::size_t n, void* user) {
    return static_cast<WebReply::Transfer*>(user)->onBody(data, size * n);
}

// A non-zero return aborts the transfer. This is how a stop reaches a connection that is waiting
// without data.
int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<WebReply::Transfer*>(user)->stopWanted() ? 1 : 0;
}

// The system's proxy for `url` in curl's terms; empty: a direct connection
// (curl's own reading of the environment is not used).
std::string proxyFor(const std::string& url, std::string* user, std::string* password) {
    // The lookup is done per URL, so each hop of a redirect chain may go through a different
    // proxy.
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QString::fromStdString(url))));
    for (const QNetworkProxy& proxy : proxies) {
        const char* scheme = nullptr;
        // Only HTTP and SOCKS5 proxies are used; "socks5h" lets the proxy resolve names. NoProxy
        // or DefaultProxy met first means a direct connection, and other types are skipped.
        if (proxy.type() == QNetworkProxy::HttpProxy)
            scheme = "http://";
        else if (proxy.type() == QNetworkProxy::Socks5Proxy)
            scheme = "socks5h://";
        else if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy)
            return std::string();
        if (!scheme || proxy.hostName().isEmpty()) continue;
        *user = proxy.user().toStdString();
        *password = proxy.password().toStdString();
        QString host = proxy.hostName();
        if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))) host = QLatin1Char('[') + host + QLatin1Char(']');
        return scheme + host.toStdString() + ':' + std::to_string(proxy.port());
    }
    return std::string();
}

}  // namespace

std::size_t WebReply::Transfer::onHeader(const char* data, std::size_t size) {
    if (stopWanted()) return 0;
    hop.headerBytes += size;
    // The sum spans all answers of this hop, so many interim answers use up the same 64 KiB.
    if (hop.headerBytes > kMaxHeaderBytes) {
        hop.failure = WebOutcome::TooLarge;
        return 0;
    }
    if (hop.final) return size;  // trailers after a chunked body: not read
    const std::string_view line(data, size);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new answer (after an interim one, or a proxy's).
        hop.status = 0;
        hop.headers.clear();
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            // The three characters after the first space must all be digits: "HTTP/1.1 200 OK"
            // gives 200, while "HTTP/2 20" leaves status 0.
            const std::string_view code = line.substr(space + 1, 3);
            int value = 0;
            const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
            if (ec == std::errc() && end == code.data() + code.size()) hop.status = value;
        }
        return size;
    }
    if (trimmed(line).empty()) {
        if (hop.status >= 100 && hop.status < 200) return size;  // an interim answer
        // A redirect status without a Location header is taken as the final answer, and its body
        // is read like any other.
        const bool redirectStatus = hop.status == 301 || hop.status == 302 || hop.status == 303 ||
                                    hop.status == 307 || hop.status == 308;
        if (redirectStatus) {
            if (const std::string* location = hopHeader("Location")) {
                // Its body is never read: the redirect is decided now.
                hop.redirect = true;
                hop.location = *location;
                return 0;
            }
        }
        hop.final = true;
        const std::string* length = hopHeader("Content-Length");
        const std::string* coding = hopHeader("Transfer-Encoding");
        qint64 announced = -1;
        // Content-Length counts only without Transfer-Encoding; a non-numeric or negative value
        // leaves the length at -1.
        if (length && !coding) {
            long long value = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
            if (ec == std::errc() && end == length->data() + length->size() && value >= 0) announced = value;
        }
        {
            // The status and headers are published before the body is judged, so a reply stopped
            // here still reports them.
            std::lock_guard lock(mutex);
            answered = true;
            status = hop.status;
            answerHeaders = hop.headers;
            this->announced = announced;
            postLocked();
        }
        // curl stops here with a write error, but run() reports Ok through stopAtHeaders.
        if (bodyOnlyFor200 && hop.status != 200) {
            hop.stopAtHeaders = true;
            return 0;
        }
        // With lengthRequired set, a chunked 200 fails as LengthMissing, while a chunked 404 does
        // not.
        if (lengthRequired && hop.status == 200 && announced < 0) {
            hop.failure = WebOutcome::LengthMissing;
            return 0;
        }
        // Refused before any body byte: with maxBytes 1000, "Content-Length: 5000" ends at the
        // headers as TooLarge. A length of -1 never exceeds the cap, since maxBytes is at least 0.
        if (announced > maxBytes) {
            hop.failure = WebOutcome::TooLarge;
            return 0;
        }
        return size;
    }
    // A line starting with a blank continues the previous header's value, joined by one space.
    if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
        hop.headers.back().second += ' ';
        hop.headers.back().second += trimmed(line);
        return size;
    }
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string_view::npos) return size;
    hop.headers.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    return size;
}

std::size_t WebReply::Transfer::onBody(const char* data, std::size_t size) {
    // Any body byte that comes before the final answer's headers aborts the transfer.
    if (!hop.final) return 0;
    // The cap counts what has been taken, so a body without a length still stops: with maxBytes
    // 100, pieces of 60 and 60 end as TooLarge at the second.
    if (hop.taken + static_cast<qint64>(size) > maxBytes) {
        hop.failure = WebOutcome::TooLarge;
        return 0;
    }
    std::unique_lock lock(mutex);
    // The window is the only place a body waits: while the GUI thread has
    // not taken it, the transfer waits too.
    while (window.size() + size > kWindowBytes && !stopWanted()) {
        // Leaves at once if the reply is gone. The timed wait lets the program's stop be seen even
        // when no notify comes.
        if (!receiver) return 0;
        changed.wait_for(lock, kStopPoll);
    }
    if (stopWanted() || !receiver) return 0;
    // pump() swaps the window for an empty string, so each refill after a pump reserves the full
    // window again.
    if (window.capacity() < kWindowBytes) window.reserve(kWindowBytes);
    window.append(data, size);
    hop.taken += static_cast<qint64>(size);
    // One post per batch: later pieces only append until pump() clears notifyPosted.
    postLocked();
    return size;
}

// Called once per run, on each exit path of run(). If the reply has already let go, the outcome is
// stored but nothing reads it.
void WebReply::Transfer::end(WebOutcome result, const std::string& text) {
    std::lock_guard lock(mutex);
    ended = true;
    outcome = result;
    detail = text;
    if (receiver) {
        notifyPosted = false;  // the last word always goes out
        postLocked();
    }
}

// Sets up one hop from scratch and runs it to its end on this thread. The handle is reset each
// time, so no option of an earlier hop, such as POST fields, carries over.
bool WebReply::Transfer::perform(CURL* curl, const std::string& currentUrl, const std::string& currentMethod,
                                 bool withBody, bool crossOrigin, std::string* errorText, CURLcode* code) {
    curl_easy_reset(curl);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, currentUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    // Curl never follows a Location itself; run() decides each redirect under the request's rule.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Proxy CONNECT answers are kept away from onHeader, so they do not set the status.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // Progress reporting must be on for the xferinfo callback to run at all.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // One connection per request, closed at its end.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    std::string proxyUser, proxyPassword;
    const std::string proxy = proxyFor(currentUrl, &proxyUser, &proxyPassword);
    // An empty string makes curl use no proxy at all, including any set through environment
    // variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!proxyUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // Cross-origin hops drop origin-bound headers. Hops without a body drop Content-Type, for
        // example a POST that became a GET after a 303.
        if (crossOrigin && isOriginBoundHeader(fromStd(name))) continue;
        if (!withBody && equalsNoCase(name, "Content-Type")) continue;
        // curl_slist_append copies the text, so the temporary string may go.
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // The body goes at once, not after a wait for "100 Continue".
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (currentMethod == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(withBody ? body.size() : 0));
        // Curl reads the POST body from this pointer during the transfer; the body is a member of
        // Transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, withBody ? body.data() : "");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // hop is cleared before each transfer, so the redirect, failure and byte counts belong to this
    // hop only.
    hop = Hop{};
    *code = curl_easy_perform(curl);
    curl_slist_free_all(list);
    *errorText = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(*code));
    return *code == CURLE_OK;
}

// Follows the chain of hops itself: each pass of the loop performs one hop. A redirect recorded by
// onHeader either leads to the next pass or ends the request as RedirectRefused.
void WebReply::Transfer::run(const WorkerStop& workerStop) {
    stop = &workerStop;
    CURL* curl = curl_easy_init();
    if (!curl) {
        end(WebOutcome::NetworkError, "no transfer handle");
        return;
    }
    // Every hop is compared with the first address, not the previous hop. Headers dropped after
    // leaving the origin come back if a redirect returns to it.
    const QUrl first(QString::fromStdString(url));
    std::string currentUrl = url;
    std::string currentMethod = method;
    bool withBody = method == "POST";
    for (int followed = 0;; ++followed) {
        const QUrl current(QString::fromStdString(currentUrl));
        std::string errorText;
        CURLcode code = CURLE_OK;
        const bool crossOrigin = !sameOrigin(first, current);
        perform(curl, currentUrl, currentMethod, withBody, crossOrigin, &errorText, &code);
        if (hop.redirect) {
            const QUrl next = current.resolved(QUrl(QString::fromStdString(hop.location)));
            const std::string nextText = next.toString(QUrl::FullyEncoded).toStdString();
            {
                std::lock_guard lock(mutex);
                // Published before the decision, so a refused redirect's target still shows
                // through url().
                finalUrl = nextText;
                postLocked();
            }
            // followed counts redirects already taken: with maxRedirects 2, the first two
            // redirects are followed and the third is refused.
            if (followed >= maxRedirects || !redirectAllowed(current, next, redirects)) {
                // The refused redirect is the answer the caller gets to see.
                {
                    std::lock_guard lock(mutex);
                    answered = true;
                    status = hop.status;
                    answerHeaders = hop.headers;
                }
                // The handle is cleaned up on both exits of the loop before end() reports.
                curl_easy_cleanup(curl);
                end(WebOutcome::RedirectRefused, "redirect to " + nextText + " refused");
                return;
            }
            // As browsers do: a 303, and a 301 or 302 after a POST, go on as a GET.
            if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && currentMethod == "POST")) {
                currentMethod = "GET";
                withBody = false;
            }
            currentUrl = nextText;
            continue;
        }
        curl_easy_cleanup(curl);
        if (hop.failure) {
            // Decided here, not by the connection: its text would only mislead.
            end(*hop.failure, std::string());
        } else if (stopWanted()) {
            end(WebOutcome::Cancelled, errorText);
        } else if (hop.stopAtHeaders || (code == CURLE_OK && hop.final)) {
            end(WebOutcome::Ok, std::string());
        } else if (code == CURLE_PARTIAL_FILE) {
            end(WebOutcome::Incomplete, errorText);
        } else {
            end(WebOutcome::NetworkError, errorText);
        }
        return;
    }
}

// Both timers run on the given clock and end the reply on their own: the deadline once for the
// whole request, and the idle timer after each restart by touch().
WebReply::WebReply(const WebRequest& request, QObject* parent, ScheduleClock* clock)
    : QObject(parent),
      request_(request),
      deadline_(new ScheduleTimer(clock ? clock : &systemScheduleClock(), this)),
      idle_(new ScheduleTimer(clock ? clock : &systemScheduleClock(), this)),
      url_(request.url) {
    deadline_->setSingleShot(true);
    idle_->setSingleShot(true);
    connect(deadline_, &ScheduleTimer::timeout, this, [this] {
        // detach() comes first, so the worker sees abandoned and stops before finish() emits.
        detach();
        finish(WebOutcome::TimedOut);
    });
    connect(idle_, &ScheduleTimer::timeout, this, [this] {
        detach();
        finish(WebOutcome::Stalled);
    });
}

// A reply destroyed mid-transfer only lets go. The worker holds its own shared_ptr to the Transfer
// and ends at its next callback that sees abandoned.
WebReply::~WebReply() { detach(); }

void WebReply::start() {
    // A second call does nothing.
    if (started_) return;
    started_ = true;
    if (!webAddress(request_.url)) {
        // Reported through a zero-delay timer, so finished comes only after start() has returned.
        QTimer::singleShot(0, this, [this] { finish(WebOutcome::AddressRefused); });
        return;
    }
    initCurlOnce();
    auto transfer = std::make_shared<Transfer>();
    // Any method other than "POST" is sent as GET.
    transfer->method = request_.method == "POST" ? "POST" : "GET";
    transfer->url = request_.url.toString(QUrl::FullyEncoded).toStdString();
    for (const auto& [name, value] : request_.headers) transfer->headers.emplace_back(toStd(name), toStd(value));
    transfer->body = toStd(request_.body);
    transfer->maxBytes = std::max<qint64>(0, request_.maxBytes);
    transfer->redirects = request_.redirects;
    transfer->maxRedirects = std::max(0, request_.maxRedirects);
    transfer->lengthRequired = request_.lengthRequired;
    transfer->bodyOnlyFor200 = request_.bodyOnlyFor200;
    // The receiver is set before the worker starts, and the lambda holds its own copy of the
    // shared_ptr.
    transfer->receiver = this;
    transfer_ = transfer;
    if (request_.deadlineMs > 0) deadline_->start(request_.deadlineMs);
    touch();
    const bool running = startWorker([transfer](const WorkerStop& stop) { transfer->run(stop); });
    // When no worker thread starts, the transfer is dropped and the failure is reported after
    // start() returns, like a refused address.
    if (!running) {
        detach();
        QTimer::singleShot(0, this, [this] {
            detail_ = QStringLiteral("no worker thread");
            finish(WebOutcome::NetworkError);
        });
    }
}

void WebReply::abort() {
    // Acts only between start() and finish(); finished is emitted before abort() returns.
    if (!started_ || done_) return;
    detach();
    finish(WebOutcome::Cancelled);
}

// Clears the receiver under the mutex so no further pump is posted, then wakes a worker waiting on
// a full window so it can see abandoned and return.
void WebReply::detach() {
    if (!transfer_) return;
    {
        std::lock_guard lock(transfer_->mutex);
        transfer_->receiver = nullptr;
        transfer_->abandoned.store(true, std::memory_order_release);
    }
    transfer_->changed.notify_all();
    transfer_.reset();
}

void WebReply::touch() {
    // Restarts the idle countdown; once the reply is finished it is no longer restarted.
    if (request_.idleMs > 0 && !done_) idle_->start(request_.idleMs);
}

// Copies everything under one lock and then releases it, so signals and the sink never run with
// the mutex held.
void WebReply::pump() {
    if (!transfer_ || done_) return;
    std::string data;
    bool answered = false;
    bool ended = false;
    WebOutcome endOutcome = WebOutcome::NetworkError;
    std::string detail;
    std::string finalUrl;
    {
        std::lock_guard lock(transfer_->mutex);
        // Cleared first, so bytes the worker adds after this point post a new pump.
        transfer_->notifyPosted = false;
        data.swap(transfer_->window);
        // The headers are taken only once; headersSeen_ keeps them from being copied again.
        if (transfer_->answered && !headersSeen_) {
            answered = true;
            status_ = transfer_->status;
            announced_ = transfer_->announced;
            headers_.clear();
            for (const auto& [name, value] : transfer_->answerHeaders) headers_.append({fromStd(name), fromStd(value)});
        }
        finalUrl = transfer_->finalUrl;
        ended = transfer_->ended;
        endOutcome = transfer_->outcome;
        detail = transfer_->detail;
    }
    // Wakes a worker that is waiting for room in the window, now that the window has been emptied.
    transfer_->changed.notify_all();
    if (answered) headersSeen_ = true;
    if (!finalUrl.empty()) url_ = QUrl(QString::fromStdString(finalUrl), QUrl::StrictMode);
    touch();
    // Handlers of activity or progress may finish or delete the reply, so alive and done_ are
    // checked after each emit.
    const QPointer<WebReply> alive(this);
    emit activity();
    if (!alive || done_) return;
    if (!data.empty()) {
        const qint64 n = static_cast<qint64>(data.size());
        if (sink_) {
            if (!sink_(data.data(), n)) {
                detach();
                finish(WebOutcome::SinkError);
                return;
            }
        } else {
            body_.append(data.data(), n);
        }
        bytes_ += n;
        // total is -1 when no length was announced.
        emit progress(bytes_, announced_);
        if (!alive || done_) return;
    }
    if (ended) {
        detail_ = QString::fromStdString(detail);
        // A 200 that announced more or fewer bytes than arrived becomes Incomplete: 1000 announced
        // with 900 received ends as Incomplete. Other statuses keep Ok.
        if (endOutcome == WebOutcome::Ok && announced_ >= 0 && bytes_ != announced_ && status_ == 200)
            endOutcome = WebOutcome::Incomplete;
        transfer_.reset();
        finish(endOutcome);
    }
}

void WebReply::finish(WebOutcome outcome) {
    if (done_) return;
    // Runs once. Any outcome other than Ok drops the body kept in memory, while bytes already
    // given to a sink stay with it.
    done_ = true;
    deadline_->stop();
    idle_->stop();
    outcome_ = outcome;
    if (outcome != WebOutcome::Ok) body_.clear();
    emit finished();
}

QByteArray WebReply::rawHeader(const QByteArray& name) const {
    for (const auto& [n, v] : headers_)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return QByteArray();
}

QString WebReply::errorString() const {
    // Ok with a status of 400 or more reads like "http_404"; Ok below 400 gives an empty string.
    if (outcome_ == WebOutcome::Ok) return status_ >= 400 ? QStringLiteral("http_%1").arg(status_) : QString();
    QString text = webOutcomeWord(outcome_);
    if (!detail_.isEmpty()) text += QStringLiteral(" (%1)").arg(detail_.simplified());
    return text;
}

WebReply* sendWebRequest(const WebRequest& request, QObject* parent, ScheduleClock* clock) {
    // The reply starts at once; a null parent makes it a child of the application object.
    auto* reply = new WebReply(request, parent ? parent : QCoreApplication::instance(), clock);
    reply->start();
    return reply;
}

}  // namespace Sonvari
