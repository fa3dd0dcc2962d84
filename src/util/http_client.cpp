#include "util/http_client.h"

#include <curl/curl.h>

#include <array>
#include <exception>
#include <mutex>

#include "util/unicode.h"

namespace nelta {
namespace {

void ensure_curl_initialised() {
    // curl_global_init is not thread-safe on every libcurl build; a function-local static runs it
    // exactly once. Cleanup is left to process exit, as other libraries may still use libcurl.
    static const CURLcode init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init_result;
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

struct ShareCleanup {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name)) return true;
    }
    return false;
}

// State of one exchange, shared with libcurl's C callbacks through a void pointer.
struct Transfer {
    Transfer(CURL* handle_, const std::function<bool(std::string_view)>* on_chunk_,
             const std::function<void(const HttpResponse&)>* on_head_)
        : handle(handle_), on_chunk(on_chunk_), on_head(on_head_) {}

    CURL* handle;
    const std::function<bool(std::string_view)>* on_chunk;  // null: collect the body
    const std::function<void(const HttpResponse&)>* on_head;
    HttpResponse response;
    bool head_delivered = false;
    std::exception_ptr callback_error;

    // The head is complete once the body starts (or the exchange ends): interim 1xx responses
    // have been replaced by then, and later header lines are trailers, which we do not keep.
    void deliver_head() {
        if (head_delivered) return;
        head_delivered = true;
        if (response.status == 0)
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        if (response.reason.empty())
            response.reason = std::string(standard_reason_phrase(response.status));
        if (on_head != nullptr && *on_head) (*on_head)(response);
    }

    void take_header_line(std::string_view line) {
        if (head_delivered) return;
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line starts a new response (after "100 Continue" or a proxy's
            // CONNECT answer): forget what the previous one said.
            response.headers.clear();
            response.reason.clear();
            response.status = 0;
            line = trim_ows(line);
            const auto first_space = line.find(' ');
            if (first_space == std::string_view::npos) return;
            std::string_view rest = line.substr(first_space + 1);
            const auto second_space = rest.find(' ');
            const std::string_view code = rest.substr(0, second_space);
            long status = 0;
            for (const char c : code) {
                if (c < '0' || c > '9') return;
                status = status * 10 + (c - '0');
            }
            response.status = status;
            if (second_space != std::string_view::npos) {
                response.reason = std::string(trim_ows(rest.substr(second_space + 1)));
            }
            return;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // Obsolete line folding: the line continues the previous header's value.
            const auto value = trim_ows(line);
            if (!response.headers.empty() && !value.empty()) {
                auto& previous = response.headers.back().second;
                if (!previous.empty()) previous += ' ';
                previous += value;
            }
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;  // the blank line ending the block, or junk
        response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                      std::string(trim_ows(line.substr(colon + 1))));
    }
};

// libcurl calls these from C frames, so nothing may propagate out of them: an exception is kept
// and the transfer aborted by returning a count that differs from the one given.
size_t header_callback(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    try {
        if (total > 0) transfer.take_header_line(std::string_view(buffer, total));
        return total;
    } catch (...) {
        transfer.callback_error = std::current_exception();
        return total == 0 ? 1 : 0;
    }
}

size_t body_callback(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t total = size * count;
    try {
        transfer.deliver_head();
        const std::string_view chunk(buffer, total);
        if (transfer.on_chunk == nullptr) {
            transfer.response.body.append(chunk);
        } else if (total > 0 && !(*transfer.on_chunk)(chunk)) {
            return 0;
        }
        return total;
    } catch (...) {
        transfer.callback_error = std::current_exception();
        return total == 0 ? 1 : 0;
    }
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

HeaderList build_header_list(const HttpRequest& request, bool sends_body) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown != nullptr) list = grown;
    };
    for (const auto& [name, value] : request.headers) {
        // "Name:" would tell libcurl to remove the header; "Name;" sends it with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (sends_body) {
        // libcurl would otherwise label every body as a form and, for large bodies, wait for a
        // "100 Continue" that some servers never send.
        if (!has_header(request.headers, "Content-Type")) append("Content-Type:");
        if (!has_header(request.headers, "Expect")) append("Expect:");
    }
    return HeaderList(list);
}

}  // namespace

class HttpClient::Pool {
  public:
    explicit Pool(HttpPoolSettings settings_) : settings(settings_), share_(curl_share_init()) {
        if (!share_) return;
        curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Connections are deliberately not put in the share: libcurl documents a shared
        // connection cache as unsafe for concurrent threads. Each pooled easy handle keeps its
        // own connections instead, and handles are reused one caller at a time.
    }

    EasyHandle acquire() {
        {
            std::lock_guard guard(idle_mutex_);
            if (!idle_.empty()) {
                // Most recently used first: its connection is the likeliest to be alive.
                EasyHandle handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    void release(EasyHandle handle) {
        // Drop pointers into the finished call's state; connections and caches stay.
        curl_easy_reset(handle.get());
        std::lock_guard guard(idle_mutex_);
        if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
    }

    CURLSH* share() const { return share_.get(); }

    const HttpPoolSettings settings;

  private:
    static constexpr std::size_t kMaxIdleHandles = 16;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        auto& pool = *static_cast<Pool*>(user);
        if (static_cast<std::size_t>(data) < pool.locks_.size()) pool.locks_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        auto& pool = *static_cast<Pool*>(user);
        if (static_cast<std::size_t>(data) < pool.locks_.size()) pool.locks_[data].unlock();
    }

    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::unique_ptr<CURLSH, ShareCleanup> share_;
    std::mutex idle_mutex_;
    // Declared after share_ so the handles detach from the share before it is cleaned up.
    std::vector<EasyHandle> idle_;
};

HttpClient::HttpClient() {
    ensure_curl_initialised();
}

HttpClient::HttpClient(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

HttpClient HttpClient::pooled(HttpPoolSettings settings) {
    ensure_curl_initialised();
    return HttpClient(std::make_unique<Pool>(settings));
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    return send_streaming(request, {}, {});
}

Result<HttpResponse> HttpClient::send_streaming(
    const HttpRequest& request, const std::function<bool(std::string_view chunk)>& on_chunk,
    const std::function<void(const HttpResponse& head)>& on_head) const {
    EasyHandle handle = pool_ ? pool_->acquire() : EasyHandle(curl_easy_init());
    if (!handle) return fail("could not start an HTTP request");
    CURL* h = handle.get();

    // Returns the handle to the pool on every path out of this function.
    struct Return {
        Pool* pool;
        EasyHandle& handle;
        ~Return() {
            if (pool != nullptr && handle) pool->release(std::move(handle));
        }
    } give_back{pool_.get(), handle};

    Transfer transfer(h, on_chunk ? &on_chunk : nullptr, &on_head);
    std::array<char, CURL_ERROR_SIZE> error_text{};

    const std::string method = request.method.empty() ? "GET" : upper_ascii(request.method);
    const bool sends_body =
        !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    const HeaderList header_list = build_header_list(request, sends_body);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    // Without this, libcurl uses SIGALRM for DNS time-outs, which is unsafe with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &body_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    if (sends_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && sends_body) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");  // POSTFIELDS would make it a POST
    }

    if (pool_) {
        if (pool_->share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share());
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(pool_->settings.idle_lifetime.count()));
        if (pool_->settings.tcp_keepalive.count() > 0) {
            const auto seconds = static_cast<long>(pool_->settings.tcp_keepalive.count());
            curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, seconds);
            curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, seconds);
        }
    }

    const CURLcode code = curl_easy_perform(h);
    if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
    if (code != CURLE_OK) {
        std::string text(error_text.data());
        if (text.empty()) text = curl_easy_strerror(code);
        return fail(std::move(text));
    }
    transfer.deliver_head();
    if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
    return std::move(transfer.response);
}

}  // namespace nelta
