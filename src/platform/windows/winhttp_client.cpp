// util/http_client.h over WinHTTP, the system's HTTP stack with its TLS and certificate store.
// WinHTTP keeps alive and reuses the connections of one session handle, so a pooled client is one
// session for its whole life and a plain client is one session per call.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "platform/windows/win_text.h"
#include "util/http_client.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle. Declaring the move operations removes the copies, so ownership can be
// passed on but not shared.
struct InternetHandle {
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h = nullptr) : handle(h) {}
    InternetHandle(InternetHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    // Swapping hands the old handle to the source, which closes it when it is destroyed.
    InternetHandle& operator=(InternetHandle&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~InternetHandle() {
        if (handle != nullptr) ::WinHttpCloseHandle(handle);
    }
    explicit operator bool() const { return handle != nullptr; }
};

// Gives a null handle when WinHttpOpen fails; send_streaming() checks for that before it connects.
InternetHandle open_session() {
    InternetHandle session(::WinHttpOpen(L"Nelta", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session) {
        // Only HTTP/1.1 and TLS 1.2 or later; no redirects are followed (the caller sees them).
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
        protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
        // An unknown bit makes the system refuse the whole mask, so the call is repeated with TLS
        // 1.2 alone.
        if (!::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3
            ::WinHttpSetOption(session.handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                               sizeof protocols);
        }
    }
    return session;
}

// Changes a to z only, whatever the locale: "get" becomes "GET", and bytes above 127 stay as they
// are.
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The result points into the argument's storage and is valid only as long as that is. Line breaks
// are stripped at the back only.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Transport failures as sentences, like the Linux build's texts (the port stays in a refusal).
std::string transport_error(DWORD error, const std::string& host, INTERNET_PORT port,
                            Clock::time_point started) {
    // Counted from the start of the whole exchange, not of the phase that failed, so a time-out
    // names the caller's full wait.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            return "Operation timed out after " + std::to_string(elapsed) + " milliseconds";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "Failed to connect to " + host + " port " + std::to_string(port) +
                   ": Couldn't connect to server";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Could not resolve host: " + host;
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "Connection to " + host + " port " + std::to_string(port) + " was reset";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "The server's answer was not HTTP";
        // These codes share one text, so a caller cannot tell an expired certificate from a failed
        // handshake by it.
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return "TLS connection to " + host + " failed: the certificate or the handshake was refused";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "The request was cancelled";
        default:
            return "HTTP request to " + host + " failed (WinHTTP error " + std::to_string(error) + ")";
    }
}

struct Target {
    bool https = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query
};

Result<Target> parse_target(const std::string& url) {
    const std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into the URL and a length instead of a
    // copy. The parts therefore point into wide and must be copied into target before it goes.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wide.empty() || !::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        return fail("URL rejected: " + url);
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return fail("Protocol not supported: " + url);
    }
    Target target;
    target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    // WinHttpCrackUrl fills in the scheme's usual port, 80 or 443, when the URL names none.
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query arrives apart from the path and is joined to it again: "/a" and "?b=1" make
    // "/a?b=1".
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A request needs a path, so a URL with only a host asks for the root.
    if (target.path.empty()) target.path = L"/";
    if (target.host.empty()) return fail("URL rejected: no host in " + url);
    return target;
}

// The remaining time of the exchange as a WinHTTP time-out (0 would mean "none").
int remaining_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // With 250 ms left this gives 250. A deadline already past gives 1, not 0, since 0 would lift
    // the limit just when time is up. The upper bound keeps the value within an int.
    return static_cast<int>(std::clamp<long long>(left, 1, INT32_MAX));
}

void set_timeouts(HINTERNET request, std::optional<Clock::time_point> deadline, std::chrono::milliseconds connect) {
    const int left = remaining_ms(deadline);
    // The connect limit can only shorten this phase: 2000 with 5000 left gives 2000, with 800 left
    // it gives 800, and without a deadline 2000. A connect limit of zero or less falls back to the
    // time left.
    const int connect_ms = connect.count() > 0
                               ? (left > 0 ? std::min(left, static_cast<int>(connect.count()))
                                           : static_cast<int>(connect.count()))
                               : left;
    ::WinHttpSetTimeouts(request, left, connect_ms, left, left);
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    // The first call is meant to fail: it reports the needed size in bytes, terminator included.
    // Any other outcome, such as an absent header, gives no value.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    // On success the size no longer counts the terminator: "OK" needs 6 bytes at first and reports
    // 4 here, so the text shrinks from three units to two.
    text.resize(size / sizeof(wchar_t));
    return text;
}

// Needs a request whose response has been received. It fills status, reason and headers and leaves
// the body empty for the read loop.
HttpResponse read_head(HINTERNET request) {
    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.status = static_cast<long>(status);
    }
    if (const auto reason = query_text(request, WINHTTP_QUERY_STATUS_TEXT)) {
        // The temporary string from narrow() lives to the end of this statement, so the trimmed
        // view is copied before its storage goes.
        response.reason = std::string(trim_ows(narrow(*reason)));
    }
    // A server may send no reason, so the standard phrase for the status stands in.
    if (response.reason.empty()) response.reason = std::string(standard_reason_phrase(response.status));
    if (const auto raw = query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
        const std::string text = narrow(*raw);
        size_t pos = text.find("\r\n");  // past the status line
        while (pos != std::string::npos && pos < text.size()) {
            // pos is at a line break here, so the next line starts two characters on. When no
            // further break is found, pos becomes npos and the loop ends after this line.
            pos += 2;
            const size_t end = text.find("\r\n", pos);
            const std::string_view line = std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end;
            if (line.empty()) continue;
            // A line that starts with a blank continues the previous header's value: "a" followed
            // by " b" becomes "a b". With no header before it, the line is dropped.
            if (line.front() == ' ' || line.front() == '\t') {
                const auto value = trim_ows(line);
                if (!response.headers.empty() && !value.empty()) {
                    auto& previous = response.headers.back().second;
                    if (!previous.empty()) previous += ' ';
                    previous += value;
                }
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            // The split is at the first colon, so a value may contain more of them. Repeated names
            // stay separate entries in the order received.
            response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                          std::string(trim_ows(line.substr(colon + 1))));
        }
    }
    return response;
}

}  // namespace

// Its presence is what makes a client pooled: send_streaming() uses this session when pool_ is set
// and opens its own otherwise.
class HttpClient::Pool {
public:
    explicit Pool(HttpPoolSettings settings_) : settings(settings_), session(open_session()) {}
    const HttpPoolSettings settings;
    InternetHandle session;
};

HttpClient::HttpClient() = default;
HttpClient::HttpClient(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
HttpClient HttpClient::pooled(HttpPoolSettings settings) {
    return HttpClient(std::make_unique<Pool>(settings));
}
// Defaulted here, where Pool is complete, because unique_ptr needs the definition to delete it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// With no on_chunk the whole body is collected in the response.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    return send_streaming(request, {}, {});
}

// Runs one blocking exchange: parse the URL, connect, send, read the head, then read the body in
// pieces. An HTTP error status is still a result; a failure means the exchange did not complete.
// With on_chunk set, the returned body is empty.
Result<HttpResponse> HttpClient::send_streaming(
    const HttpRequest& request, const std::function<bool(std::string_view chunk)>& on_chunk,
    const std::function<void(const HttpResponse& head)>& on_head) const {
    const auto started = Clock::now();
    // A timeout of zero or less means no deadline.
    const std::optional<Clock::time_point> deadline =
        request.timeout.count() > 0 ? std::optional(started + request.timeout) : std::nullopt;

    auto target = parse_target(request.url);
    if (!target) return fail(target.error());
    const std::string host = narrow(target->host);

    // Declared before the connection and the request, so it is destroyed after them and the
    // handles close in the reverse of their opening. With a pool it stays empty.
    InternetHandle own_session;
    HINTERNET session = nullptr;
    if (pool_) {
        session = pool_->session.handle;
    } else {
        own_session = open_session();
        session = own_session.handle;
    }
    if (session == nullptr) return fail("could not start an HTTP request: " + last_error_text());

    InternetHandle connection(::WinHttpConnect(session, target->host.c_str(), target->port, 0));
    if (!connection) return fail(transport_error(::GetLastError(), host, target->port, started));

    const std::string method = request.method.empty() ? "GET" : upper_ascii(request.method);
    InternetHandle handle(::WinHttpOpenRequest(connection.handle, widen(method).c_str(),
                                               target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               target->https ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return fail(transport_error(::GetLastError(), host, target->port, started));

    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(handle.handle, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    if (pool_ && pool_->settings.tcp_keepalive.count() > 0) {
#ifdef WINHTTP_OPTION_TCP_KEEPALIVE
        // Newer systems only; elsewhere the connections go without probes.
        tcp_keepalive keepalive{1, static_cast<ULONG>(pool_->settings.tcp_keepalive.count() * 1000),
                                static_cast<ULONG>(pool_->settings.tcp_keepalive.count() * 1000)};
        ::WinHttpSetOption(handle.handle, WINHTTP_OPTION_TCP_KEEPALIVE, &keepalive, sizeof keepalive);
#endif
    }
    set_timeouts(handle.handle, deadline, request.connect_timeout);

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
        // WinHTTP takes the extra headers as one string, with a line break between them.
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    const DWORD body_size = static_cast<DWORD>(request.body.size());
    // The body goes out with the same call; giving its size as the total too tells WinHTTP that no
    // more data follows. A header length of -1 has it measure the terminated string itself.
    const BOOL sent = ::WinHttpSendRequest(
        handle.handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
        headers.empty() ? 0 : static_cast<DWORD>(-1L),
        request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
        body_size, body_size, 0);
    // WinHttpReceiveResponse waits for the head of the answer and must succeed before headers or
    // body can be read.
    if (!sent || !::WinHttpReceiveResponse(handle.handle, nullptr)) {
        return fail(transport_error(::GetLastError(), host, target->port, started));
    }

    HttpResponse response = read_head(handle.handle);
    // Called once, before the first chunk and for error statuses as well, so a receiver can decide
    // by status how to treat the body.
    if (on_head) on_head(response);

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        // WinHTTP applies its limits to single operations, so they are cut to the time left before
        // each read.
        set_timeouts(handle.handle, deadline, request.connect_timeout);
        // remaining_ms() does not go below 1, so a server sending a little at a time could keep
        // each read within its limit. This check ends the exchange at the deadline.
        if (deadline && Clock::now() >= *deadline) {
            return fail(transport_error(ERROR_WINHTTP_TIMEOUT, host, target->port, started));
        }
        DWORD got = 0;
        if (!::WinHttpReadData(handle.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            return fail(transport_error(::GetLastError(), host, target->port, started));
        }
        // A successful read of zero bytes marks the end of the body.
        if (got == 0) break;
        // The view points into buffer, which the next read overwrites, so a receiver must copy
        // what it wants to keep.
        const std::string_view chunk(buffer.data(), got);
        if (on_chunk) {
            // A false answer turns the exchange into a failure, and the request closes on return.
            // Chunks already passed on stay with the receiver.
            if (!on_chunk(chunk)) return fail("the transfer was stopped by its receiver");
        } else {
            response.body.append(chunk);
        }
    }
    return response;
}

}  // namespace nelta
