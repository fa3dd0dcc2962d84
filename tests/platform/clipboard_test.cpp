// The clipboard against other X clients (xclip, a GTK document, xterm), and the simulated copy
// that uses it end to end.
#include <algorithm>
#include <filesystem>

#include "core/clipboard_copy.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground_window.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/xtest_input_injector.h"
#include "tests/platform/platform_fixture.h"
#include "util/encoding.h"
#include "util/json.h"

namespace nelta::testing {
namespace {

using namespace std::string_literals;

// Bytes that only survive a binary-clean transfer: NULs, high bytes, line ends.
std::string binary_image() {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4096; ++i) png.push_back(static_cast<char>(i * 7 % 256));
    return png;
}

std::string large_text() {
    std::string text;
    while (text.size() < 1'000'000) text += "line " + std::to_string(text.size()) + " grüße\n";
    return text;
}

// Another program that copies `data` as `type` onto a selection and serves it until it loses it
// (or the object goes away).
class Xclip {
public:
    Xclip(const std::string& data, const std::string& type = "UTF8_STRING",
          const std::string& selection = "clipboard")
        : process_({"xclip", "-quiet", "-i", "-selection", selection, "-t", type}) {
        process_.send(data);
        process_.close_input();
    }

private:
    ChildProcess process_;
};

std::string text_of(const Result<std::string>& text) {
    return text ? *text : "<none>";
}

std::string xclip_out(const std::string& type = "UTF8_STRING") {
    return output_of({"xclip", "-o", "-selection", "clipboard", "-t", type});
}

TEST(X11Clipboard, TextTravelsBothWaysWithOtherClientsSmallAndLarge) {
    ASSERT_NE(desktop(), nullptr);
    X11Clipboard clipboard;
    const uint64_t before = clipboard.change_count();
    EXPECT_NE(before, 0u);

    ASSERT_TRUE(clipboard.set_text("grüße ☃"));
    EXPECT_EQ(xclip_out(), "grüße ☃");
    EXPECT_EQ(output_of({"xclip", "-o", "-selection", "clipboard", "-t", "STRING"}),
              "gr\xFC\xDF"
              "e ?");
    EXPECT_TRUE(eventually([&] { return clipboard.change_count() != before; }));

    const std::string large = large_text();  // sent in pieces (INCR) both ways
    ASSERT_TRUE(clipboard.set_text(large));
    EXPECT_EQ(xclip_out(), large);

    const uint64_t ours = clipboard.change_count();
    {
        Xclip other("from another program\0hidden"s);
        ASSERT_TRUE(eventually([&] { return clipboard.change_count() != ours; }));
        const auto text = clipboard.text(1s);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "from another program");  // up to the first NUL
    }
    {
        Xclip other(large);
        ASSERT_TRUE(eventually([&] { return text_of(clipboard.text(1s)) == large; }));
    }
}

TEST(X11Clipboard, ImagesFileListsThePrimarySelectionAndClearing) {
    ASSERT_NE(desktop(), nullptr);
    X11Clipboard clipboard;
    const std::string png = binary_image();

    ASSERT_TRUE(
        clipboard.restore({ClipboardContent::Kind::Image, {}, {png.begin(), png.end()}, {}}));
    EXPECT_EQ(xclip_out("image/png"), png);
    EXPECT_FALSE(clipboard.text(1s));
    const ClipboardContent saved = clipboard.save(1s);
    EXPECT_EQ(saved.kind, ClipboardContent::Kind::Image);
    EXPECT_EQ(std::string(saved.png.begin(), saved.png.end()), png);

    {
        Xclip files(
            "# "
            "copied\r\nfile:///tmp/a%20b.txt\r\nfile://localhost/etc/hosts\r\nhttps://example.org/"
            "x\r\n",
            "text/uri-list");
        std::vector<std::string> paths;
        ASSERT_TRUE(eventually([&] {
            auto listed = clipboard.files(1s);
            if (listed) paths = *listed;
            return listed.ok();
        }));
        EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts"}));
        EXPECT_FALSE(clipboard.text(1s));
        EXPECT_FALSE(clipboard.image_png(1s));
        EXPECT_EQ(clipboard.save(1s).kind, ClipboardContent::Kind::Empty);
    }
    {
        Xclip selected("words selected elsewhere", "UTF8_STRING", "primary");
        EXPECT_TRUE(eventually(
            [&] { return text_of(clipboard.primary_text(1s)) == "words selected elsewhere"; }));
    }

    ASSERT_TRUE(clipboard.set_text("soon gone"));
    ASSERT_TRUE(clipboard.clear());
    EXPECT_FALSE(clipboard.text(1s));
    EXPECT_EQ(xclip_out(), "");
}

// The GTK document takes the clipboard with these formats (target name, data), as an editor's copy
// offers rich text next to plain text.
bool offer(TextApp& app, const std::vector<std::pair<std::string, std::string>>& formats) {
    Json object = Json::object();
    for (const auto& [name, data] : formats) object[name] = base64_encode(data);
    app.process().send_line("offer " + object.dump());
    return app.process().read_line(5s) == "offered";
}

struct Pasted {
    std::string type;
    std::string data;
    bool operator==(const Pasted&) const = default;
};

void PrintTo(const Pasted& pasted, std::ostream* out) {
    *out << pasted.type << ", " << pasted.data.size()
         << " bytes: " << ::testing::PrintToString(pasted.data.substr(0, 60));
}

// What the GTK document pastes as `target`; none when the clipboard does not have it.
std::optional<Pasted> paste(TextApp& app, const std::string& target) {
    app.process().send_line("paste " + target);
    const auto line = app.process().read_line(5s);
    if (!line || line->rfind("paste ", 0) != 0) return Pasted{"<no answer>", ""};
    const Json answer = Json::parse(line->substr(6));
    if (answer.is_null()) return std::nullopt;
    return Pasted{answer["type"], base64_decode(answer["data"].get<std::string>()).value_or("")};
}

std::vector<std::string> offered_targets() {
    std::istringstream lines(xclip_out("TARGETS"));
    std::vector<std::string> targets;
    for (std::string line; std::getline(lines, line);) targets.push_back(line);
    return targets;
}

TEST(X11Clipboard, SaveAndRestoreBringBackEveryFormatAnotherProgramOffered) {
    ASSERT_NE(desktop(), nullptr);
    const std::string text = "Grüße, a bold word & more";
    const std::string html = "<meta charset=\"utf-8\"><p>Grüße, a <b>bold</b> word &amp; more</p>";
    std::string own_format = "\0NELTA\xff\r\n"s;  // large enough to travel in pieces both ways
    while (own_format.size() < 1'000'000)
        own_format += static_cast<char>(own_format.size() * 31 % 256);
    std::string long_html = "<p>";  // in pieces: the limit meets it at its announced size
    while (long_html.size() < 300'000) long_html += "long <i>rich</i> text ";
    long_html += "</p>";

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> offered;
        size_t save_limit;
        std::vector<std::string> kept;  // the offered targets that come back
    };
    const Case cases[] = {
        {"html and text",
         {{"text/html", html}, {"UTF8_STRING", text}},
         kClipboardSaveLimit,
         {"text/html", "UTF8_STRING"}},
        {"an application's own format",
         {{"application/x-nelta-test", own_format}, {"UTF8_STRING", text}},
         kClipboardSaveLimit,
         {"application/x-nelta-test", "UTF8_STRING"}},
        {"over the limit only the text",
         {{"text/html", long_html}, {"UTF8_STRING", text}},
         64 * 1024,
         {"UTF8_STRING"}},
    };
    TextApp app;
    ASSERT_TRUE(app.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X11Clipboard clipboard(c.save_limit);
        ASSERT_TRUE(offer(app, c.offered));
        const ClipboardContent saved = clipboard.save(2s);
        EXPECT_EQ(saved.kind, ClipboardContent::Kind::Text);
        EXPECT_EQ(saved.text, text);

        // As a read does: the marker goes on, the document's copy replaces it, then the restore.
        ASSERT_TRUE(clipboard.set_text("marker"));
        {
            Xclip copied("the selected words");
            ASSERT_TRUE(
                eventually([&] { return text_of(clipboard.text(1s)) == "the selected words"; }));
            ASSERT_TRUE(clipboard.restore(saved));
        }

        const auto targets = offered_targets();
        for (const auto& [name, data] : c.offered) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
            EXPECT_EQ(paste(app, name),
                      kept ? std::optional<Pasted>(Pasted{name, data}) : std::nullopt)
                << name;
            EXPECT_EQ(std::find(targets.begin(), targets.end(), name) != targets.end(), kept)
                << name;
        }
    }
}

// The real services of the simulated copy: clipboard, keystrokes, key state, foreground window.
struct CopyServices {
    X11Clipboard clipboard;
    XTestInputInjector input;
    X11KeyState keys;
    X11ForegroundWindow foreground;
    RealServices real() {
        return {.keys = &keys, .input = &input, .foreground = &foreground, .clipboard = &clipboard};
    }
};

TEST(ClipboardCopy, CopiesTheDocumentsSelectionAndPutsTheUsersTextBack) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    Xclip previous("the user's own text");
    CopyServices services;
    TestApp t(services.real());
    ASSERT_TRUE(
        eventually([&] { return text_of(services.clipboard.text(1s)) == "the user's own text"; }));

    // The user still holds the hotkey's modifiers: they are let go before Ctrl+C.
    key(XK_Shift_L, true);
    key(XK_Alt_R, true);
    const CopyResult result = clipboard_copy(t.app);
    EXPECT_EQ(result.via, CaptureVia::Clipboard);
    ASSERT_TRUE(result.text.has_value());
    EXPECT_EQ(*result.text, "bold word");
    EXPECT_EQ(services.keys.snapshot(), KeySnapshot{});
    EXPECT_TRUE(text_app.process().wait_for_line("copied", 2s));

    // Restored, and served to everyone: another client and the document itself.
    EXPECT_EQ(xclip_out(), "the user's own text");
    EXPECT_EQ(text_app.clipboard(), "\"the user's own text\"");
}

// The user still holds the hotkey's Shift and right Alt on the keyboard itself. The copy lets go
// of them for Ctrl+C; afterwards the server holds them again, on the same sides, so the user's
// next key arrives with them and letting go on the keyboard leaves nothing stuck.
TEST(ClipboardCopy, GivesBackTheModifiersTheUserStillHoldsOnTheKeyboard) {
    ASSERT_NE(desktop(), nullptr);
    PhysicalKeyboard keyboard;
    ASSERT_TRUE(keyboard.found()) << "the desktop has no keyboard device besides XTEST";
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    CopyServices services;
    TestApp t(services.real());

    keyboard.press(XK_Shift_L);
    keyboard.press(XK_Alt_R);
    const uint8_t shift_alt = (1u << static_cast<unsigned>(Modifier::Shift)) |
                              (1u << static_cast<unsigned>(Modifier::Alt));
    ASSERT_EQ(services.keys.snapshot().modifiers, shift_alt);

    const CopyResult result = clipboard_copy(t.app);
    EXPECT_EQ(result.text.value_or("<none>"), "bold word");  // Ctrl+C arrived without them

    Display* display = desktop();
    const std::bitset<256> held = keys_the_server_holds();
    EXPECT_TRUE(held.test(XKeysymToKeycode(display, XK_Shift_L)));
    EXPECT_TRUE(held.test(XKeysymToKeycode(display, XK_Alt_R)));
    EXPECT_EQ(held.count(), 2u);

    keyboard.release(XK_Alt_R);
    keyboard.release(XK_Shift_L);
    EXPECT_EQ(services.keys.snapshot(), KeySnapshot{});
}

TEST(ClipboardCopy, PutsAnImageBackAsTheSameImage) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    const std::string png = binary_image();
    Xclip previous(png, "image/png");
    CopyServices services;
    TestApp t(services.real());
    ASSERT_TRUE(eventually([&] { return services.clipboard.image_png(1s).ok(); }));

    const CopyResult result = clipboard_copy(t.app);
    EXPECT_EQ(result.text.value_or("<none>"), "bold word");
    EXPECT_EQ(xclip_out("image/png"), png);
    EXPECT_FALSE(services.clipboard.text(1s));
}

TEST(ClipboardCopy, RefusesWhileTheClipboardHoldsFilesAndSendsNoKeystroke) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    Xclip files("file:///tmp/report.odt\n", "text/uri-list");
    CopyServices services;
    TestApp t(services.real());
    ASSERT_TRUE(eventually([&] { return services.clipboard.files(1s).ok(); }));
    const uint64_t changes = services.clipboard.change_count();

    const CopyResult result = clipboard_copy(t.app);
    EXPECT_STREQ(capture_via_name(result.via), "None");  // X11 headers own the bare name
    EXPECT_FALSE(result.text.has_value());
    EXPECT_EQ(result.copy_ms, 0u);

    std::vector<std::string> app_output;
    text_app.process().send_line("ping");
    ASSERT_TRUE(text_app.process().wait_for_line("pong", 5s, &app_output));
    EXPECT_EQ(std::count(app_output.begin(), app_output.end(), "copied"), 0)
        << "a copy keystroke arrived";
    EXPECT_EQ(services.clipboard.change_count(), changes);
    EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/report.odt\n");
}

TEST(ClipboardCopy, ReadsATerminalsPrimarySelectionAndLeavesItsProgramRunning) {
    ASSERT_NE(desktop(), nullptr);
    const auto marker = std::filesystem::temp_directory_path() /
                        ("nelta-interrupted-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // The program in the terminal notes an interrupt (Ctrl+C) if one ever arrives.
    ChildProcess terminal(
        {"xterm", "-T", "shell - XTerm", "-e", "sh", "-c",
         "trap 'echo interrupted > " + marker.string() + "' INT; while :; do sleep 0.1; done"});
    X11ForegroundWindow foreground;
    ASSERT_TRUE(eventually(
        [&] {
            auto window = foreground.foreground();
            return window && window->class_name == "XTerm";
        },
        10s));
    Xclip selected("ls -l /tmp", "UTF8_STRING", "primary");
    CopyServices services;
    TestApp t(services.real());
    ASSERT_TRUE(eventually([&] { return services.clipboard.primary_text(1s).ok(); }));

    const CopyResult result = clipboard_copy(t.app);
    EXPECT_EQ(result.via, CaptureVia::ClipboardConsole);
    EXPECT_EQ(result.text.value_or("<none>"), "ls -l /tmp");

    std::this_thread::sleep_for(300ms);  // time for a stray interrupt to be noted
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the terminal's program was interrupted";
    EXPECT_TRUE(terminal.running());
    std::filesystem::remove(marker);
}

}  // namespace
}  // namespace nelta::testing
