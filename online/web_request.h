#pragma once
// The one way the program sends a web request. Every request is bounded in
// memory, size and time whatever the server does: what is read of a body is
// capped (announced and received, any status), the headers are capped, the
// whole request has a deadline and a transfer that stops moving ends. The
// transfer runs on a worker thread of its own (app/worker_threads.h) and hands
// the body over through a small window: the worker waits while the window is
// full, so nothing piles up beyond it, however the body is framed (one
// endless chunk included). Redirects are followed here, by the caller's
// rule; headers that belong to the first origin (the account token, a stored
// tag) never go to another one. The system's proxy is used.
//
// GUI thread: a reply lives on the thread that made it and reports there. It
// may be destroyed at any time; a transfer still running is abandoned and its
// worker ends on its own.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace Sonvari {

class ScheduleClock;
class ScheduleTimer;

// Which redirects a request follows. Plain http is never reached from https.
enum class RedirectRule {
    None,          // none: a redirect ends the request
    SameOrigin,    // only to the same scheme, host and port
    AnyHttpsHost,  // to any https address (http only from a loopback address to a loopback address)
    NoLessSafe,    // to any http or https address, never from https down to http
};

// "localhost" or a loopback address.
bool isLoopbackHost(const QString& host);
// Whether `url` may be fetched by a file download: https, or http on a
// loopback host, with a host and no user information.
bool downloadAddressAllowed(const QUrl& url);
// Whether a redirect from `from` to `to` (absolute) is allowed under `rule`.
bool redirectAllowed(const QUrl& from, const QUrl& to, RedirectRule rule);

struct WebRequest {
    QByteArray method = "GET";  // "GET" or "POST"
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;  // sent as given, in order
    QByteArray body;                               // a POST's body
    qint64 maxBytes = 0;        // of the answer's body, announced or received, any status
    qint64 deadlineMs = 0;      // the whole request, redirects included; 0: none
    qint64 idleMs = 0;          // no progress for this long; 0: none
    RedirectRule redirects = RedirectRule::SameOrigin;
    int maxRedirects = 5;
    bool lengthRequired = false;  // a 200 must announce its length (no chunked or open-ended body)
    bool bodyOnlyFor200 = false;  // any other final status ends the request at its headers

    WebRequest& header(const QByteArray& name, const QByteArray& value) {
        headers.append({name, value});
        return *this;
    }
};

// What a request ended with. Ok: an answer arrived whole (any status).
enum class WebOutcome {
    Ok,
    AddressRefused,   // not http or https, or no host
    RedirectRefused,  // a redirect the rule does not allow, or too many
    TooLarge,         // body or headers beyond the cap, announced or received
    LengthMissing,    // a 200 without an announced length where one is required
    TimedOut,         // the overall deadline passed
    Stalled,          // no progress within the idle time
    Incomplete,       // fewer bytes than announced
    NetworkError,     // no connection, or it broke
    SinkError,        // the body's receiver refused it (a file not written)
    Cancelled,        // abort() was called
};

// A short word for log lines ("ok", "too_large", "timeout", ...).
QString webOutcomeWord(WebOutcome outcome);

// Headers dropped on a redirect to another origin: they carry what only the
// first origin may see.
bool isOriginBoundHeader(const QByteArray& name);

class WebReply : public QObject {
    Q_OBJECT
public:
    // `clock` runs the deadline and the idle timer (null: the system's).
    WebReply(const WebRequest& request, QObject* parent = nullptr, ScheduleClock* clock = nullptr);
    ~WebReply() override;

    // Where a body goes instead of memory, piece by piece on this thread;
    // false ends the request with SinkError. Set before start().
    void setBodySink(std::function<bool(const char* data, qint64 size)> sink) { sink_ = std::move(sink); }

    // Sends the request, once. `finished` always comes later on this thread,
    // also when the request could not be sent at all.
    void start();
    // Ends the request now (Cancelled), with `finished` before it returns.
    void abort();

    const WebRequest& request() const { return request_; }
    bool isFinished() const { return done_; }
    WebOutcome outcome() const { return outcome_; }
    // The final answer's status; 0 when none came.
    int httpStatus() const { return status_; }
    // A failed request as a caller of an HTTP API sees it: no whole answer,
    // or a status of 400 or more.
    bool failed() const { return outcome_ != WebOutcome::Ok || status_ >= 400 || status_ == 0; }
    // The final answer's header (first of that name, any case), or empty.
    QByteArray rawHeader(const QByteArray& name) const;
    // Announced body length of the final answer, -1 when none.
    qint64 announcedLength() const { return announced_; }
    // The address after the redirects followed.
    QUrl url() const { return url_; }
    // The body read into memory (nothing when a sink takes it).
    const QByteArray& body() const { return body_; }
    QByteArray readAll() const { return body_; }
    qint64 bytesReceived() const { return bytes_; }
    // For logs: the outcome's word and what the connection said.
    QString errorString() const;
    // What the connection said when it failed (one line), else empty.
    QString detail() const { return detail_.simplified(); }

    // The state a reply shares with its worker (web_request.cpp).
    struct Transfer;

signals:
    // Headers, body or a redirect arrived.
    void activity();
    // The final answer's body so far and its announced length (-1: none).
    void progress(qint64 received, qint64 total);
    void finished();

private:
    void pump();
    void finish(WebOutcome outcome);
    void detach();
    void touch();

    WebRequest request_;
    ScheduleTimer* deadline_;
    ScheduleTimer* idle_;
    std::shared_ptr<Transfer> transfer_;
    std::function<bool(const char*, qint64)> sink_;
    bool started_ = false;
    bool done_ = false;
    bool headersSeen_ = false;
    WebOutcome outcome_ = WebOutcome::NetworkError;
    int status_ = 0;
    QList<QPair<QByteArray, QByteArray>> headers_;
    qint64 announced_ = -1;
    QUrl url_;
    QByteArray body_;
    qint64 bytes_ = 0;
    QString detail_;
};

// Makes and starts a request; the reply is a child of `parent` (the
// application object when null) and is deleted by the caller once finished.
WebReply* sendWebRequest(const WebRequest& request, QObject* parent = nullptr, ScheduleClock* clock = nullptr);

}  // namespace Sonvari
