#pragma once
// Helpers for the downloader's tests: waiting on the event loop, and making files of known content.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

#include "logcapture.h"
#include "testfiles.h"

namespace downloadtest {

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs);
// Runs the event loop for ms milliseconds.
void spin(int ms);

// Bytes that differ at every offset, so a shifted or repeated piece shows.
QByteArray pattern(int size, int seed = 1);
using testfiles::entries;
using testfiles::readFile;
using testfiles::writeFile;

// A loopback port on which nothing listens (connections are refused).
quint16 closedPort();

// Our requests follow the user's proxy settings; the loopback tests must not.
void clearProxyEnvironment();

} // namespace downloadtest
