#pragma once
// Where the online clients send their requests, and the process-wide network
// access manager. The requests themselves go out as bounded transfers
// (web_request.h): Qt's HTTP layer takes a chunked body in whole before any
// cap of ours could act.
#include <QString>
#include <optional>
#include <string>

class QNetworkAccessManager;

// The built-in base of the maker's web service ("https://host", no trailing "/").
QString builtInApiBase();

// Base for account, rating and feedback requests and the account web pages:
// the setting `accountApiBase` when it is https on the built-in base's host,
// or http or https on "localhost" or "127.0.0.1", with one trailing "/"
// removed; else the built-in base. A setting that names any other host is
// logged once ("WEB_API: ...") and ignored: these requests carry the
// password, the account token and the device id. Read again on every call;
// GUI thread.
QString webApiBase();

// The version check's base: "SONVARI_API_BASE" when it names a loopback
// address (see validateApiBaseOverride), else the built-in base.
std::string apiBaseFromEnvironment();

// Accepts only "http://" or "https://" followed by "127.0.0.1", "localhost" or
// "[::1]" and an optional ":port" of 1 to 5 digits (trailing "/" and blanks
// and leading blanks are dropped, the host is lower-cased). Anything else, or
// a null or empty text, gives the built-in base.
std::string validateApiBaseOverride(const char* text);
// The same rule without a fallback: the accepted loopback base, or nothing.
std::optional<std::string> loopbackBaseOverride(const char* text);

// Created on first use as a child of the application object; redirects are
// followed only to the same scheme, host and port. No request of the program
// is sent through it (see above).
QNetworkAccessManager* sharedNetworkAccessManager();

