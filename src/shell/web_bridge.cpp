/*
 * Carries calls from one page to the shell, and replies, events and channel messages back to it.
 * Each incoming call checks the page's current address first, so a page that has navigated
 * elsewhere loses access. Events queue until ready() and again after page_loading(); replies and
 * channel messages are emitted at once.
 */
#include "shell/web_bridge.h"

#include <QWebEnginePage>

#include "shell/qt_shell.h"
#include "shell/view_scheme.h"

namespace nelta {

namespace {
// A page that never connects (it failed to load) must not collect events without end.
constexpr size_t kMaxHeldEvents = 256;
}  // namespace

WebBridge::WebBridge(QWebEnginePage* page, std::string label, QtShell& shell)
    : QObject(page), page_(page), label_(std::move(label)), shell_(shell) {}

bool WebBridge::page_trusted() const {
    if (!page_) return false;
    const QUrl url = page_->url();
    return url.scheme() == kViewScheme && url.host() == kViewHost;
}

void WebBridge::send_event(const QString& name, const QString& payload) {
    if (!ready_) {
        // When the queue is full the newest event is dropped and the oldest 256 stay.
        if (held_events_.size() < kMaxHeldEvents) held_events_.push_back({name, payload});
        return;
    }
    emit event(name, payload);
}

void WebBridge::send_reply(int id, bool ok, const QString& text) {
    emit reply(id, ok, text);
}

void WebBridge::send_channel_message(int channel, const QString& json) {
    emit channelMessage(channel, json);
}

void WebBridge::page_loading() {
    ready_ = false;
}

void WebBridge::ready() {
    if (!page_trusted()) return;
    ready_ = true;
    // The queue is moved out before emitting, so the loop does not depend on the member while
    // listeners run. Events go out in the order they were held.
    auto held = std::move(held_events_);
    held_events_.clear();
    for (const auto& e : held) emit event(e[0], e[1]);
}

void WebBridge::invoke(int id, const QString& command, const QString& args) {
    if (!page_trusted()) {
        // Answered under the caller's id, so the page's pending call ends with an error.
        emit reply(id, false, kRefusedCallerText);
        return;
    }
    shell_.dispatch_from_view(*this, id, command.toStdString(), args.toStdString());
}

void WebBridge::shell(int id, const QString& operation, const QString& args) {
    if (!page_trusted()) {
        emit reply(id, false, kRefusedCallerText);
        return;
    }
    shell_.shell_operation_from_view(*this, id, operation.toStdString(), args.toStdString());
}

void WebBridge::emitEvent(const QString& name, const QString& payload) {
    // An event has no id to answer, so a refused one is dropped silently.
    if (!page_trusted()) return;
    shell_.emit_from_view(name, payload);
}

}  // namespace nelta
