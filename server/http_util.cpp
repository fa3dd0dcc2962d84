/*
 * Turns handler results into HTTP answers and raw request text into checked values. The three
 * error helpers differ only in the object they build, and all of them go out through send_json, as
 * do the 404 answers of send_file. The readers report unusable input with an empty optional or an
 * empty string, which leaves the choice of error answer to the caller.
 */
#include "server/http_util.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include "util/encoding.h"
#include "util/unicode.h"

namespace nelta::server {

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // Bytes that are not valid UTF-8 go out as the replacement character; with the default strict
    // handling dump would throw on them.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void auth_error(httplib::Response& res, int status, const std::string& error_code,
                const std::string& msg) {
    send_json(res, status, Json{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

void function_error(httplib::Response& res, int status, const std::string& error,
                    const std::string& message) {
    send_json(res, status, Json{{"error", error}, {"message", message}});
}

void rest_error(httplib::Response& res, int status, const std::string& code,
                const std::string& message) {
    send_json(res, status,
              Json{{"code", code}, {"message", message}, {"details", nullptr}, {"hint", nullptr}});
}

namespace {

// How much of a file is read from the disk for each piece sent.
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

void send_file(httplib::Response& res, const std::filesystem::path& path, const std::string& content_type) {
    // Opening at the end lets tellg give the size. The stream is shared because the provider runs
    // after this function has returned and has to be copyable.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!*in) return send_json(res, 404, Json{{"message", "No such file."}});
    const std::streamoff size = in->tellg();
    if (size < 0) return send_json(res, 404, Json{{"message", "No such file."}});
    // The library never calls a provider for no bytes, and the answer would then go out with no
    // length at all; an empty body is sent as one.
    if (size == 0) return res.set_content("", content_type);
    res.set_content_provider(
        static_cast<size_t>(size), content_type,
        [in, buffer = std::make_shared<std::string>(kReadChunk, '\0')](size_t offset, size_t length,
                                                                       httplib::DataSink& sink) {
            // A read that came up short leaves the fail bit set, and seekg would then do nothing.
            in->clear();
            in->seekg(static_cast<std::streamoff>(offset));
            // The library passes the bytes still to send as the length, so a file of 600 KiB goes
            // out as 256, 256 and 88 KiB.
            in->read(buffer->data(), static_cast<std::streamsize>(std::min(length, kReadChunk)));
            const auto got = in->gcount();
            if (got <= 0) return false;
            return sink.write(buffer->data(), static_cast<size_t>(got));
        });
}

std::optional<Json> json_object(const httplib::Request& req, size_t max_bytes) {
    // Checked before parsing, so an oversized body costs no parsing work.
    if (req.body.size() > max_bytes) return std::nullopt;
    Json parsed = parse_json(req.body);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

std::optional<std::string> string_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string bearer_token(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    // A header that is only the prefix holds no token, so equal length is refused too.
    if (header.size() <= kPrefix.size()) return "";
    if (!equals_ignoring_ascii_case(std::string_view(header).substr(0, kPrefix.size()), kPrefix)) {
        return "";
    }
    return header.substr(kPrefix.size());
}

std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    // The bound is inclusive so that a last pass at the very end is allowed; it yields an empty
    // pair, which is skipped. For "a=1&b" the pairs start at 0 and 4, and start then becomes 6,
    // past the size of 5.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string_view pair(body.data() + start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            // Splitting comes before decoding, so an encoded "&" or "=" stays part of its field.
            // Without a "=" the whole pair is the key.
            const std::string key = percent_decode(pair.substr(0, eq), PlusSign::Space);
            const std::string value = eq == std::string_view::npos
                                          ? ""
                                          : percent_decode(pair.substr(eq + 1), PlusSign::Space);
            // For a repeated key emplace keeps the first value: "a=1&a=2" gives "1".
            fields.emplace(key, value);
        }
        start = end + 1;
    }
    return fields;
}

std::optional<std::string> normalize_email(const std::string& text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // Trimming comes first, so white space around the address is forgiven while the loop below
    // refuses a blank inside it. The length limit applies to the lower-cased form.
    std::string email = to_lower_full(trim_white_space(text));
    if (email.size() >= 255 || email.find('@') == std::string::npos) return std::nullopt;
    if (email.front() == '@' || email.back() == '@') return std::nullopt;
    // The bytes are read as unsigned; as signed values those of non-ASCII letters could be
    // negative and fall under the 0x20 test.
    for (unsigned char c : email)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    return email;
}

std::string html_escape(const std::string& text) {
    std::string out;
    // Replacements go to a separate string, so the ampersands they bring are not escaped again.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace nelta::server
