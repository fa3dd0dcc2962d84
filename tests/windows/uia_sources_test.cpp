// The UI Automation selection and format sources against the system's UI Automation, reading an
// edit control this test creates with part of its text selected. UI Automation may be partial
// (under Wine it is): a probe makes the calls one by one first, and what the probe shows missing
// is either checked as the sources' failure or skipped with the probe's reason.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/windows/uia_format_source.h"
#include "platform/windows/uia_selection_source.h"
#include "platform/windows/uia_worker.h"
#include "platform/windows/win_text.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kEditText[] = L"Read only this part, please";
// "Read only " takes up 10 characters, so the selection starts at index 10; its 9 characters end
// before index 19. Both numbers must be changed together with kEditText.
constexpr int kSelectionStart = 10;  // "this part"
constexpr int kSelectionEnd = 19;

// A window with an edit control holding kEditText, its middle selected and the control focused,
// on a thread of its own that dispatches messages (UI Automation asks the window's thread).
class EditWindow {
public:
    // The constructor returns only once the window thread has tried to create the window and set
    // the selection. It waits for this on the future, so edit() and thread_id_ can be read
    // afterwards without a lock.
    EditWindow() {
        std::promise<HWND> made;
        auto edit = made.get_future();
        thread_ = std::thread([this, &made] {
            thread_id_ = ::GetCurrentThreadId();
            // STATIC and EDIT are window classes that the system provides, so no class has to be
            // registered and no window procedure written.
            HWND top = ::CreateWindowExW(0, L"STATIC", L"nelta uia test", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                         0, 0, 400, 200, nullptr, nullptr, nullptr, nullptr);
            HWND edit = top ? ::CreateWindowExW(0, L"EDIT", kEditText,
                                                WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL | ES_NOHIDESEL,
                                                10, 10, 360, 30, top, nullptr, nullptr, nullptr)
                            : nullptr;
            // This runs on the thread that created the window because SetFocus works only on
            // windows of the calling thread's message queue.
            if (edit) {
                ::SetForegroundWindow(top);
                ::SetFocus(edit);
                ::SendMessageW(edit, EM_SETSEL, kSelectionStart, kSelectionEnd);
            }
            // The promise is fulfilled even when no window was made, since the constructor would
            // otherwise wait forever. A null handle then tells probe that there is no display.
            made.set_value(edit);
            MSG message;
            // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the
            // loop in both cases.
            while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
            // Only the thread that created a window can destroy it, so this happens here and not
            // in the destructor. The edit control goes with its parent.
            if (top) ::DestroyWindow(top);
        });
        edit_ = edit.get();
    }
    // WM_QUIT is posted to the thread and not to a window, so the loop also ends when no window
    // could be created. The join then waits until the window is gone.
    ~EditWindow() {
        ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND edit() const { return edit_; }

private:
    std::thread thread_;
    DWORD thread_id_ = 0;
    HWND edit_ = nullptr;
};

// How far UI Automation gets with the edit control, step by step, with the reason it stops.
struct Probe {
    // The flags are set in this order, and each one implies those before it. When a step fails,
    // reason names it and the later flags stay false; when all are true, reason stays empty.
    bool created = false;
    bool focus_on_edit = false;
    bool text_pattern = false;
    std::string reason;
};

// The calls run on a thread of their own, because a COM apartment belongs to a thread and the
// test's thread should not be bound to one. The join follows at once, so the lambda can fill out
// by reference.
Probe probe(HWND edit) {
    Probe out;
    std::thread([&] {
        enter_multithreaded_apartment();
        ComPtr<IUIAutomation> automation;
        const HRESULT created = ::CoCreateInstance(CLSID_CUIAutomation, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IUIAutomation, automation.put_void());
        if (FAILED(created)) {
            out.reason = "CoCreateInstance of CUIAutomation fails: " + hresult_text(created);
            return;
        }
        out.created = true;
        // Checked only after the automation object has been created, so that created is right even
        // where no window can be made; the warm-up test depends on that flag alone.
        if (!edit) {
            out.reason = "no window can be created here (no display)";
            return;
        }
        ComPtr<IUIAutomationElement> focused;
        const HRESULT got = automation->GetFocusedElement(focused.put());
        // A success code with a null element also counts as a failure, because the calls that
        // follow go through the pointer.
        if (FAILED(got) || !focused) {
            out.reason = "GetFocusedElement gives no element: " + hresult_text(got);
            return;
        }
        UIA_HWND window = nullptr;
        int process_id = 0;
        // The conditions are tried from left to right, so the process id is asked for only when
        // the element's window is the edit control. Another application holding the focus ends the
        // probe here.
        if (FAILED(focused->get_CurrentNativeWindowHandle(&window)) || window != edit ||
            FAILED(focused->get_CurrentProcessId(&process_id)) ||
            static_cast<DWORD>(process_id) != ::GetCurrentProcessId()) {
            out.reason = "the focused element is not the test's edit control (no desktop focus here)";
            return;
        }
        out.focus_on_edit = true;
        ComPtr<IUIAutomationTextPattern> pattern;
        const HRESULT text = focused->GetCurrentPatternAs(
            UIA_TextPatternId, __uuidof(IUIAutomationTextPattern), pattern.put_void());
        // As with the focused element, success with a null pointer means that there is nothing to
        // use.
        if (FAILED(text) || !pattern) {
            out.reason = "the edit control has no text pattern here: " + hresult_text(text);
            return;
        }
        out.text_pattern = true;
    }).join();
    return out;
}

// googletest builds this fixture anew for each test, so each one gets its own window and its own
// probe.
class UiaSources : public ::testing::Test {
protected:
    void SetUp() override { probe_ = probe(window_.edit()); }

    // The window exists before SetUp runs and lives until the test body has ended, so the sources
    // read the same control that was probed.
    EditWindow window_;
    Probe probe_;
};

// Where the automation object cannot be created, every question fails at once with that reason,
// so the capture goes on to its other routes.
TEST_F(UiaSources, WarmUpConnectsOrEveryAnswerSaysWhyUiAutomationIsMissing) {
    UiaSelectionSource selection;
    UiaFormatSource format;
    const Status warmed = selection.warm_up(5s);
    if (probe_.created) {
        EXPECT_TRUE(warmed) << warmed.error();
        return;
    }
    ASSERT_FALSE(warmed);
    // rfind with position 0 looks only at the start of the string, so this checks the prefix and
    // leaves the system's own reason after it open.
    EXPECT_EQ(warmed.error().rfind("UI Automation is not available: ", 0), 0u) << warmed.error();
    const auto selected = selection.selection(16, 5s);
    ASSERT_FALSE(selected);
    // The same text has to come back, not a time-out: the failure to connect is what answers each
    // later question, from both sources.
    EXPECT_EQ(selected.error(), warmed.error());
    const auto styled = format.styled_selection(16, 2000, 900ms);
    ASSERT_FALSE(styled);
    EXPECT_EQ(styled.error(), warmed.error());
}

TEST_F(UiaSources, SelectionOfTheFocusedEditControl) {
    if (!probe_.focus_on_edit) GTEST_SKIP() << probe_.reason;
    UiaSelectionSource source;
    const auto selection = source.selection(16, 5s);
    // The missing text pattern is first checked as a proper failure of the source and only then
    // reported as a skip, so that the run shows that the selection itself was not read.
    if (!probe_.text_pattern) {
        ASSERT_FALSE(selection) << "an element without a text pattern has no selection to read";
        EXPECT_EQ(selection.error(), "the focused element has no text");
        GTEST_SKIP() << probe_.reason;
    }
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(selection->process_id, ::GetCurrentProcessId());
    EXPECT_EQ(selection->ranges, std::vector<std::string>{"this part"});
    // A limit of 0 is a valid question with an empty answer, not an error.
    const auto none = source.selection(0, 5s);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->ranges.empty()) << "max_ranges 0 reads no range";
}

TEST_F(UiaSources, FormatRunsOfTheFocusedEditControlCoverItsSelection) {
    if (!probe_.focus_on_edit) GTEST_SKIP() << probe_.reason;
    UiaFormatSource source;
    const auto styled = source.styled_selection(16, 2000, 900ms);
    if (!probe_.text_pattern) {
        ASSERT_FALSE(styled);
        EXPECT_EQ(styled.error(), "the focused element has no text");
        GTEST_SKIP() << probe_.reason;
    }
    ASSERT_TRUE(styled) << styled.error();
    EXPECT_EQ(styled->process_id, ::GetCurrentProcessId());
    ASSERT_EQ(styled->ranges.size(), 1u);
    // How many runs the control is split into is left open. Only their text joined in order has to
    // give the selection, with nothing lost or doubled.
    std::string joined;
    for (const auto& run : styled->ranges[0]) {
        joined += run.text;
        EXPECT_EQ(run.heading, 0) << "an edit control has no headings";
    }
    EXPECT_EQ(joined, "this part");
    const auto capped = source.styled_selection(16, 0, 900ms);
    ASSERT_TRUE(capped) << capped.error();
    // The ranges may be missing or present without runs; both satisfy a limit of 0.
    for (const auto& runs : capped->ranges) EXPECT_TRUE(runs.empty()) << "max_runs 0 collects none";
}

// The worker answers one question at a time: a question that outlives its asker's deadline makes
// the next one fail at once, and once it has ended, questions are answered again.
TEST(UiaWorker, ALateQuestionIsDroppedAndKeepsTheNextOneFromQueueing) {
    UiaWorker worker;
    // The first question has a long deadline because it also covers the worker's start, and its
    // failure skips the test.
    auto ready = worker.ask<int>([](IUIAutomation&) -> Result<int> { return 1; }, 10s);
    if (!ready) GTEST_SKIP() << ready.error();
    std::promise<void> release;
    // A shared_future can be copied into the question, which then holds its own handle and can go
    // on waiting after ask has returned to the caller. If an ASSERT leaves the test early, the
    // destroyed promise wakes that wait too, and this happens before the worker is destroyed.
    std::shared_future<void> released = release.get_future().share();
    const auto late = worker.ask<int>(
        [released](IUIAutomation&) -> Result<int> {
            released.wait();
            return 2;
        },
        20ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "UI Automation did not answer in time");
    // This has to be asked before the release, while the late question still occupies the worker.
    // Its 10 seconds are not meant to be used up: the error expected is the busy one and not the
    // time-out.
    const auto refused = worker.ask<int>([](IUIAutomation&) -> Result<int> { return 3; }, 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "UI Automation is still busy with an earlier question");
    release.set_value();
    // Starting from an error makes the loop below ask at least once.
    Result<int> answered = fail("not asked");
    // After the release the worker finishes the late question in its own time, so the first
    // attempts may still be refused. With 500 attempts and 10 ms between them, the loop allows
    // about five seconds or somewhat more.
    for (int attempt = 0; attempt < 500 && !answered; ++attempt) {
        answered = worker.ask<int>([](IUIAutomation&) -> Result<int> { return 4; }, 10s);
        if (!answered) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, 4);
}

TEST(UiaFormat, AttributeValuesAsNumbers) {
    struct Case {
        VARTYPE type;
        std::optional<double> expected;
    };
    for (const Case& c : {Case{VT_I2, 7.0}, Case{VT_I4, 700.0}, Case{VT_R4, 10.5},
                          Case{VT_R8, 11.0}, Case{VT_BOOL, 1.0}, Case{VT_UNKNOWN, std::nullopt},
                          Case{VT_EMPTY, std::nullopt}, Case{VT_BSTR, std::nullopt}}) {
        VARIANT value;
        ::VariantInit(&value);
        // The type tag is set by hand together with the union member that belongs to it. Nothing
        // here owns memory, so no VariantClear is needed.
        value.vt = c.type;
        switch (c.type) {
            case VT_I2: value.iVal = 7; break;
            case VT_I4: value.lVal = 700; break;
            // 10.5 can be represented exactly as a float, so the widened value equals the expected
            // double without a tolerance.
            case VT_R4: value.fltVal = 10.5f; break;
            case VT_R8: value.dblVal = 11.0; break;
            // VARIANT_TRUE is stored as -1, so the conversion has to turn it into 1.0 and not pass
            // on the raw number.
            case VT_BOOL: value.boolVal = VARIANT_TRUE; break;
            default: value.punkVal = nullptr; break;
        }
        EXPECT_EQ(uia_attribute_number(value), c.expected) << "type " << c.type;
    }
    VARIANT no;
    ::VariantInit(&no);
    no.vt = VT_BOOL;
    no.boolVal = VARIANT_FALSE;
    // False is a value and gives 0.0; nullopt is kept for types that carry no number.
    EXPECT_EQ(uia_attribute_number(no), 0.0);
}

TEST(UiaFormat, RunsFromAttributes) {
    struct Case {
        std::optional<double> size, weight, italic, style;
        StyledRun expected;
    };
    // The rows mark the borders. Weight 599 is not bold and 600 is; a missing weight or italic
    // value counts as false. Styles 70002 and 70009 give headings 2 and 9, 70010 gives 1, and
    // 70000, 70011 or no style give 0. A missing or infinite size becomes 0.
    const Case cases[] = {
        {11.0, 400.0, 0.0, 70000.0, {"t", 11.0f, false, false, 0}},
        {10.5, 700.0, 1.0, std::nullopt, {"t", 10.5f, true, true, 0}},
        {std::nullopt, 599.0, std::nullopt, 70002.0, {"t", 0.0f, false, false, 2}},
        {20.0, 600.0, 0.0, 70009.0, {"t", 20.0f, true, false, 9}},
        {28.0, std::nullopt, 0.0, 70010.0, {"t", 28.0f, false, false, 1}},
        {std::numeric_limits<double>::infinity(), 400.0, 0.0, 70011.0, {"t", 0.0f, false, false, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(uia_styled_run("t", c.size, c.weight, c.italic, c.style), c.expected)
            << "style " << c.style.value_or(-1) << " weight " << c.weight.value_or(-1);
    }
}

}  // namespace
}  // namespace nelta
