/*
 * Serves the views' pages from the program's embedded resources. A request must be a GET for the
 * views' host; its path is then cleaned, mapped below ":/views", and answered with the file's
 * bytes and a type chosen by suffix. Refused paths fail as denied, missing files as not found.
 */
#include "shell/view_scheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace nelta {

void register_view_scheme() {
    QWebEngineUrlScheme scheme(kViewScheme);
    // Host syntax gives addresses a host part without port or user, which requestStarted compares
    // with kViewHost.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString view_resource_path(const QString& url_path) {
    if (!url_path.startsWith('/')) return {};
    // Cleaning comes before the check, so harmless dots still work: "/a/../index.html" becomes
    // "/index.html" and maps to ":/views/index.html".
    const QString clean = QDir::cleanPath(url_path);
    // cleanPath folds "/a/../.." to "/..": anything that climbs out is refused.
    if (clean.startsWith("/..") || clean.contains('\\')) return {};
    return ":/views" + clean;
}

QByteArray view_mime_type(const QString& path) {
    // Only the last suffix counts, in any case: "app.min.JS" is treated as "js".
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == "html") return "text/html";
    if (suffix == "js" || suffix == "mjs") return "text/javascript";
    if (suffix == "css") return "text/css";
    if (suffix == "json") return "application/json";
    if (suffix == "svg") return "image/svg+xml";
    if (suffix == "png") return "image/png";
    if (suffix == "wasm") return "application/wasm";
    if (suffix == "woff2") return "font/woff2";
    if (suffix == "mp3") return "audio/mpeg";
    if (suffix == "txt") return "text/plain";
    return "application/octet-stream";
}

void ViewSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != kViewHost) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Decoded first, so the check sees the same characters the file lookup uses. The query is not
    // part of the path: "/index.html?view=bar" opens index.html.
    const QString path = view_resource_path(url.path(QUrl::FullyDecoded));
    if (path.isEmpty()) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QFile file(path);
    // A bare "/" maps to the folder ":/views/" and ends here as not found.
    if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* body = new QBuffer(job);  // the job owns the reply body
    body->setData(file.readAll());
    body->open(QIODevice::ReadOnly);
    job->reply(view_mime_type(path), body);
}

}  // namespace nelta
