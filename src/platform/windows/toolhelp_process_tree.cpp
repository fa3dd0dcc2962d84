/*
 * Lists process ids with their parents' ids by walking one Toolhelp snapshot to its end, and
 * reports an empty walk as a failure.
 */
#include "platform/windows/toolhelp_process_tree.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/windows/win_text.h"

namespace nelta {

uint32_t ToolhelpProcessTree::current_process_id() { return ::GetCurrentProcessId(); }

Result<std::vector<ProcessEntry>> ToolhelpProcessTree::processes() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return fail("process snapshot: " + last_error_text());
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize already holds the structure's size.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID});
    }
    ::CloseHandle(snapshot);
    // A failure at the first entry also ends here, since the loop takes it for the end of the
    // list.
    if (entries.empty()) return fail("process snapshot: no processes listed");
    return entries;
}

}  // namespace nelta
