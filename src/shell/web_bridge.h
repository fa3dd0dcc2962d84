// The object a page talks to over QWebChannel: one per page, so every call is known to come from
// that page's window. JSON travels as strings in both directions. Calls from a page whose address
// is not of the views' scheme are refused.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

class QWebEnginePage;

namespace nelta {

class QtShell;

inline constexpr const char* kRefusedCallerText = "refused: this page may not call the program";

class WebBridge : public QObject {
    Q_OBJECT
public:
    WebBridge(QWebEnginePage* page, std::string label, QtShell& shell);

    const std::string& label() const { return label_; }
    // True when the page is one of ours (the views' scheme and host).
    bool page_trusted() const;

    // Sends an event to the page; held back until the page has connected its listeners.
    // An empty payload means the event carries none.
    void send_event(const QString& name, const QString& payload);
    void send_reply(int id, bool ok, const QString& text);
    void send_channel_message(int channel, const QString& json);
    // A new document is loading: events wait for it to connect again.
    void page_loading();

public slots:
    // The page's transport has connected its listeners.
    void ready();
    // Calls a command; answered by `reply` with the result's JSON, or the error text.
    void invoke(int id, const QString& command, const QString& args);
    // Runs a window-shell operation for this page's window; answered like invoke.
    void shell(int id, const QString& operation, const QString& args);
    // An event from this view to every window.
    void emitEvent(const QString& name, const QString& payload);

signals:
    void reply(int id, bool ok, const QString& text);
    void event(const QString& name, const QString& payload);
    void channelMessage(int channel, const QString& json);

private:
    QPointer<QWebEnginePage> page_;
    std::string label_;
    QtShell& shell_;
    bool ready_ = false;
    std::vector<QStringList> held_events_;
};

}  // namespace nelta
