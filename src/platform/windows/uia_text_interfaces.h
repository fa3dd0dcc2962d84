// UI Automation's text pattern interfaces and the constants the text readers use. The client
// header generated from Wine's IDL declares IUIAutomation and IUIAutomationElement but only names
// these three, so they are declared here, each method in the system's vtable order (methods
// declared and never called keep the slots of those that are called).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <uiautomationclient.h>

namespace nelta::uia {

// The numbers are passed to the system as they are, so they must keep UI Automation's values. The
// walk over formatting uses Format, and dropping trailing line breaks uses Character.
enum TextUnit : int {
    TextUnit_Character = 0,
    TextUnit_Format = 1,
    TextUnit_Word = 2,
    TextUnit_Line = 3,
    TextUnit_Paragraph = 4,
    TextUnit_Page = 5,
    TextUnit_Document = 6,
};

// Names which end of a range a call moves or compares. Calls on two ranges take one for each, so
// an end can be set to the other range's start.
enum TextPatternRangeEndpoint : int {
    TextPatternRangeEndpoint_Start = 0,
    TextPatternRangeEndpoint_End = 1,
};

// Ids for GetAttributeValue, fixed by UI Automation. The size is a number in points, but a range
// with several sizes answers with a marker object instead.
constexpr int kFontSizeAttributeId = 40007;
// A number on the usual 100 to 900 scale, not a yes or no; the reader picks the threshold for
// bold.
constexpr int kFontWeightAttributeId = 40008;
// Answered as a VARIANT boolean, which becomes 1 or 0 before a run is made.
constexpr int kIsItalicAttributeId = 40014;
// Answered as one of the style ids below or as another style, which leaves the run without a
// heading level.
constexpr int kStyleIdAttributeId = 40034;

// The nine heading ids have no gaps, and the level is computed by subtracting this one, so both
// ends of the range must stay as they are.
constexpr int kStyleIdHeading1 = 70001;
constexpr int kStyleIdHeading9 = 70009;
// Directly follows the last heading id but lies outside the range check, so it is handled
// separately.
constexpr int kStyleIdTitle = 70010;

}  // namespace nelta::uia

// Calls go through the vtable by position, after the three slots of IUnknown. Adding, removing or
// reordering a method here would make later calls land in the wrong function, with no error from
// the compiler. The same holds for parameter types, since the callee reads them by its own
// signature. Ranges, arrays and strings handed back through pointers belong to the caller, who
// must release or free them.
interface IUIAutomationTextRange : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Clone(IUIAutomationTextRange** cloned) = 0;
    virtual HRESULT STDMETHODCALLTYPE Compare(IUIAutomationTextRange* range, BOOL* same) = 0;
    virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(nelta::uia::TextPatternRangeEndpoint source,
                                                       IUIAutomationTextRange* range,
                                                       nelta::uia::TextPatternRangeEndpoint target,
                                                       int* order) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(nelta::uia::TextUnit unit) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindAttribute(int attribute, VARIANT value, BOOL backward,
                                                    IUIAutomationTextRange** found) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindText(BSTR text, BOOL backward, BOOL ignore_case,
                                               IUIAutomationTextRange** found) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int attribute, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY** rectangles) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement(IUIAutomationElement** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE Move(nelta::uia::TextUnit unit, int count, int* moved) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveEndpointByUnit(nelta::uia::TextPatternRangeEndpoint endpoint,
                                                         nelta::uia::TextUnit unit, int count,
                                                         int* moved) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveEndpointByRange(nelta::uia::TextPatternRangeEndpoint source,
                                                          IUIAutomationTextRange* range,
                                                          nelta::uia::TextPatternRangeEndpoint target) = 0;
    virtual HRESULT STDMETHODCALLTYPE Select() = 0;
    virtual HRESULT STDMETHODCALLTYPE AddToSelection() = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFromSelection() = 0;
    virtual HRESULT STDMETHODCALLTYPE ScrollIntoView(BOOL align_to_top) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChildren(IUIAutomationElementArray** children) = 0;
};
// Ties the interface id to the type, so that __uuidof works on it. The id must match the system's
// exactly, or a query for the interface fails.
__CRT_UUID_DECL(IUIAutomationTextRange, 0xa543cc6a, 0xf4ae, 0x494b, 0x82, 0x39, 0xc8, 0x14, 0x48,
                0x11, 0x87, 0xa8)

interface IUIAutomationTextRangeArray : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** element) = 0;
};
// GetElement takes indexes from 0 to get_Length - 1 and hands back a new reference for each range,
// which the readers keep in a ComPtr.
__CRT_UUID_DECL(IUIAutomationTextRangeArray, 0xce4ae76a, 0xe717, 0x4c98, 0x81, 0xea, 0x47, 0x37,
                0x1d, 0x02, 0x8e, 0xb6)

interface IUIAutomationTextPattern : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT point, IUIAutomationTextRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE RangeFromChild(IUIAutomationElement* child,
                                                     IUIAutomationTextRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVisibleRanges(IUIAutomationTextRangeArray** ranges) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(IUIAutomationTextRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SupportedTextSelection(int* supported) = 0;
};
// This id is the one in use at run time: uia_focused_selection passes it with __uuidof when it
// asks the element for its text pattern.
__CRT_UUID_DECL(IUIAutomationTextPattern, 0x32eba289, 0x3583, 0x42c9, 0x9c, 0x59, 0x3b, 0x6d, 0x9a,
                0x1e, 0x9b, 0x6a)
