/*
 * Names the machine's processor architecture as a fixed string. It asks for the native system, so
 * a 32-bit process under WOW64 on x64 Windows still gets "windows x86_64".
 */
#include <windows.h>

#include "util/system_info.h"

namespace nelta {

std::string system_family_and_architecture() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "windows x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "windows aarch64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "windows x86";
        default:
            return "windows unknown";
    }
}

}  // namespace nelta
