#pragma once

#include <QUrl>

class QNetworkReply;

// Qt's HTTP/1 connections keep Nagle's algorithm on and write a request as
// its headers and then the body in 16 KB pieces. Against a server that
// delays its ACKs (Linux's default) every piece after the first small one
// waits for the ACK of that one, about 40 ms, before it may leave: a large
// request reaches the server that much later. Qt gives no access to the
// socket of a request, so the sockets are found by their peer.

// Turns Nagle's algorithm off on the connections of `reply` as soon as
// they are made and when its request has been handed to them (which sends
// at once whatever Nagle still holds back).
void sendWithoutNagle(QNetworkReply* reply);

// Turns Nagle's algorithm off on every TCP connection of this process to
// the host and port of `url` (any host when it is a name rather than an
// address); the number of connections changed.
int disableNagleOnConnectionsTo(const QUrl& url);
