// Recognition over HTTP with a PNG drawn here: block capitals from a 5x7 bitmap font.
#include <zlib.h>

#include <map>

#include "core/backend_routes.h"
#include "server_fixture.h"
#include "util/encoding.h"

namespace nelta::server::testing {
namespace {

// Seven rows of five columns for each character, X being ink. Only the characters the tests draw
// are here: text_png() looks them up with at(), which throws for any other, so a new text may need
// new letters.
const std::map<char, std::array<const char*, 7>> kFont = {
    {'H', {"X...X", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"}},
    {'E', {"XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"}},
    {'L', {"X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"}},
    {'O', {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."}},
    {'W', {"X...X", "X...X", "X...X", "X.X.X", "X.X.X", "XX.XX", "X...X"}},
    {'R', {"XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"}},
    {'D', {"XXX..", "X..X.", "X...X", "X...X", "X...X", "X..X.", "XXX.."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
};

// PNG stores its numbers with the highest byte first: 444 is 0x1BC and goes out as 00 00 01 BC.
void put_be32(std::string& out, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data, hence the
// joined string. An empty IEND therefore has length 0 but still a checksum over its four letters.
void chunk(std::string& png, const char* type, const std::string& data) {
    put_be32(png, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type) + data;
    png += typed;
    put_be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

// Black text on white, 8-bit grey.
std::string text_png(const std::string& text, int scale = 6) {
    const int margin = 4 * scale;
    // A letter takes six columns, the sixth being the gap to the next. At scale 6, "HELLO" is 5 *
    // 6 * 6 + 2 * 24 = 228 pixels wide and 7 * 6 + 48 = 90 high.
    const int width = static_cast<int>(text.size()) * 6 * scale + 2 * margin;
    const int height = 7 * scale + 2 * margin;
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // filter: none
        for (int x = 0; x < width; ++x) {
            bool ink = false;
            const int gx = (x - margin) / scale, gy = (y - margin) / scale;
            // Division rounds towards zero, so x = 23 with a margin of 24 also gives column 0;
            // without these comparisons ink would spill into the margin.
            if (x >= margin && y >= margin && gy < 7) {
                const size_t letter = gx / 6;
                const int column = gx % 6;
                // The checks come first because the right margin lies past the last letter and
                // column 5 past the end of a font row.
                if (letter < text.size() && column < 5) ink = kFont.at(text[letter])[gy][column] == 'X';
            }
            raw += static_cast<char>(ink ? 0 : 255);
        }
    }
    // compressBound gives the most room that could be needed; compress then sets `size` to what it
    // used, and the string is cut to that.
    uLongf size = compressBound(raw.size());
    std::string compressed(size, '\0');
    compress(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    compressed.resize(size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_be32(header, width);
    put_be32(header, height);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", compressed);
    chunk(png, "IEND", "");
    return png;
}

class OcrTest : public ServerTest {};

TEST_F(OcrTest, RecognisesTheTextOfAPng) {
    const std::string token = signed_in("snip@example.com");
    const auto response = server->post(backend_routes::kRecognition, {{"image", base64_encode(text_png("HELLO WORLD"))}}, token);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(body_json(response)["text"], "HELLO WORLD");
}

TEST_F(OcrTest, BadImagesAnswerAMessage) {
    const std::string token = signed_in("snip@example.com");
    std::string huge_header = text_png("HELLO");
    // The width starts at byte 16, after the 8-byte signature and the chunk's length and type of 4
    // bytes each.
    huge_header.replace(16, 4, std::string("\x00\x01\x00\x00", 4));  // 65536 pixels wide
    // No image, a number, text that is not base64, another format, an excessive width, and a PNG
    // cut off inside its compressed data.
    const Json cases[] = {
        Json::object(),
        {{"image", 42}},
        {{"image", "not base64!"}},
        {{"image", base64_encode("GIF89a not a png at all, but long enough to look at")}},
        {{"image", base64_encode(huge_header)}},
        {{"image", base64_encode(text_png("HELLO").substr(0, 60))}},
    };
    for (const auto& body : cases) {
        const auto response = server->post(backend_routes::kRecognition, body, token);
        // Any 4xx will do, but a 5xx would mean that bad input was taken for a failure of the
        // service.
        EXPECT_GE(response.status, 400) << body.dump().substr(0, 80);
        EXPECT_LT(response.status, 500) << body.dump().substr(0, 80);
        EXPECT_TRUE(body_json(response)["message"].is_string()) << response.body;
    }
    // 6000 by 5000: within each side's bound, but too many pixels to decode and recognise.
    std::string many_pixels = text_png("HELLO");
    // Replaces width and height together: 0x1770 is 6000 and 0x1388 is 5000, which makes 30
    // million pixels. The header's checksum is left as it was, so the message expected below
    // depends on the size being judged regardless of it.
    many_pixels.replace(16, 8, std::string("\x00\x00\x17\x70\x00\x00\x13\x88", 8));
    const auto refused = server->post(backend_routes::kRecognition, {{"image", base64_encode(many_pixels)}}, token);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(body_json(refused)["message"], "The image is too large to recognise.");
}

}  // namespace
}  // namespace nelta::server::testing
