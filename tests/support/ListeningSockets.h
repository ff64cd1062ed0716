#pragma once

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>

// The TCP sockets a process listens on, from /proc: its descriptors that
// are sockets, matched against the kernel's tables of TCP sockets in the
// LISTEN state (IPv4 and IPv6). Other processes' sockets do not count.
inline int listeningTcpSockets(qint64 pid)
{
    const QString root = QStringLiteral("/proc/%1").arg(pid);
    QSet<QString> inodes;
    const QDir descriptors(root + QStringLiteral("/fd"));
    for (const QString& fd : descriptors.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        const QString name = target.section(u'/', -1);
        if (name.startsWith(QLatin1String("socket:[")))
            inodes.insert(name.mid(8).chopped(1));
    }
    int listening = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        QFile file(root + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();  // the header
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(u' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode …; st 0A is LISTEN
            if (fields.size() > 9 && fields.at(3) == QLatin1String("0A") && inodes.contains(fields.at(9)))
                ++listening;
        }
    }
    return listening;
}
