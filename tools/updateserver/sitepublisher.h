#pragma once
// Writes a release as a static site that any web server or CDN can serve: the reply at the path
// the updater asks for, the packages under "packages/", and the server configuration that keeps
// what the updater relies on (byte ranges, validators, no compression of packages).
#include <QString>
#include <QUrl>

class UpdateServerSite;

class SitePublisher
{
public:
    enum class Result
    {
        Published,
        CannotWrite,
        ChangedPackage // a different file is published under a package's name already
    };

    // The reply path below the site root: the endpoint's path followed by the script name the
    // updater appends (the query that follows is not part of the file name).
    static constexpr const char* kReplyPath = "addons/get_addons.php/get_addons.php";
    static constexpr const char* kDocumentRoot = "htdocs";

    // baseUrl: where the site will be served (http or https, a host's root).
    SitePublisher(const UpdateServerSite& site, const QString& root, const QUrl& baseUrl);
    void setTlsFiles(const QString& certificate, const QString& key);

    // A base URL a site can be published for; false with the reason.
    static bool checkBaseUrl(const QUrl& url, QString* error);

    Result publish(const QString& out, QString* error) const;

    QByteArray nginxServerBlock(const QString& documentRoot) const;
    QByteArray apacheLines(const QString& documentRoot) const;

private:
    Result publishPackage(const QString& name, const QString& packageDir, QString* error) const;

    const UpdateServerSite& m_site;
    QString m_root;
    QUrl m_baseUrl;
    QString m_certificate;
    QString m_key;
};
