// The "nelta" scheme: the views, compiled into the program as resources, served at
// nelta://app/<path>. Nothing outside the views' resource folder is reachable through it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace nelta {

inline constexpr const char* kViewScheme = "nelta";
inline constexpr const char* kViewHost = "app";

// Declares the scheme to the web engine; must run before the QApplication is created.
void register_view_scheme();

// The resource path for a request path ("/index.html" -> ":/views/index.html"); empty when the
// path leaves the views' folder.
QString view_resource_path(const QString& url_path);
QByteArray view_mime_type(const QString& path);

class ViewSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace nelta
