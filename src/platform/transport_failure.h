#pragma once

#include <QNetworkReply>
#include <QString>
#include <QUrl>

// German texts for requests that brought no complete answer. They name the
// server and port only: the path and query of a transfer URL may hold a
// signature, and the text ends up in a German window.

// By the kind of failure: refused, host not found, timed out, TLS, cut, or
// any other.
QString transportFailureText(const QUrl& url, QNetworkReply::NetworkError error);
// The answer stopped before its announced length.
QString cutShortText(const QUrl& url, qint64 received, qint64 announced);
// The answer to a request for part of a file was another part, or more.
QString wrongPartText(const QUrl& url);
// Nothing came for `seconds`: no connection at all, or no byte once connected.
QString noAnswerText(const QUrl& url, bool connected, double seconds);
