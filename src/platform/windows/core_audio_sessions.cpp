/*
 * Lists the playback sessions of the default output and mutes one of them by number. Both public
 * calls walk the current sessions afresh through each_session, which hands each one to a callback,
 * so no COM interface is kept between calls. What does stay is the map from instance identifier to
 * number, guarded by the mutex: it lets set_mute find the session that an earlier listing
 * numbered.
 */
#include "platform/windows/core_audio_sessions.h"

#include <windows.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <functional>

#include "platform/windows/com_ptr.h"
#include "platform/windows/win_text.h"

namespace nelta {
namespace {

// Calls visit for each session of the default output with its instance identifier and
// interfaces; fails with the reason when the sessions cannot be listed.
Status each_session(const std::function<void(const std::wstring&, IAudioSessionControl2&,
                                              ISimpleAudioVolume&)>& visit) {
    // COM has to be entered on the calling thread before CoCreateInstance can work on it.
    enter_multithreaded_apartment();
    ComPtr<IMMDeviceEnumerator> devices;
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), devices.put_void());
    if (FAILED(hr)) return fail("audio devices: " + hresult_text(hr));
    ComPtr<IMMDevice> output;
    hr = devices->GetDefaultAudioEndpoint(eRender, eMultimedia, output.put());
    if (FAILED(hr)) return fail("default audio output: " + hresult_text(hr));
    ComPtr<IAudioSessionManager2> manager;
    hr = output->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, manager.put_void());
    if (FAILED(hr)) return fail("audio session manager: " + hresult_text(hr));
    ComPtr<IAudioSessionEnumerator> sessions;
    hr = manager->GetSessionEnumerator(sessions.put());
    if (FAILED(hr)) return fail("audio sessions: " + hresult_text(hr));
    int count = 0;
    hr = sessions->GetCount(&count);
    if (FAILED(hr)) return fail("audio sessions: " + hresult_text(hr));
    for (int i = 0; i < count; ++i) {
        ComPtr<IAudioSessionControl> control;
        // A session that cannot give an interface or its identifier is skipped, so one that is
        // going away does not fail the whole walk.
        if (FAILED(sessions->GetSession(i, control.put()))) continue;
        ComPtr<IAudioSessionControl2> control2;
        if (FAILED(control->QueryInterface(__uuidof(IAudioSessionControl2), control2.put_void()))) continue;
        ComPtr<ISimpleAudioVolume> volume;
        if (FAILED(control->QueryInterface(__uuidof(ISimpleAudioVolume), volume.put_void()))) continue;
        LPWSTR instance = nullptr;
        if (FAILED(control2->GetSessionInstanceIdentifier(&instance)) || instance == nullptr) continue;
        const std::wstring id(instance);
        ::CoTaskMemFree(instance);
        visit(id, *control2.get(), *volume.get());
    }
    return {};
}

}  // namespace

// emplace leaves an existing entry alone, so the counter moves only for a new identifier: the
// first two get 1 and 2, and meeting the first again returns 1. The lock covers lookup and
// increment together, or two threads could give one number to two sessions.
uint64_t CoreAudioSessions::id_for(const std::wstring& instance) {
    std::lock_guard lock(mutex_);
    const auto [it, added] = ids_.emplace(instance, next_id_);
    if (added) ++next_id_;
    return it->second;
}

Result<std::vector<AudioSession>> CoreAudioSessions::sessions() {
    std::vector<AudioSession> list;
    const Status listed = each_session([&](const std::wstring& instance, IAudioSessionControl2& control,
                                           ISimpleAudioVolume& volume) {
        AudioSession session;
        session.id = id_for(instance);
        DWORD process = 0;
        if (SUCCEEDED(control.GetProcessId(&process))) session.process_id = process;
        BOOL muted = FALSE;
        // A session whose mute state cannot be read is listed as not muted.
        session.muted = SUCCEEDED(volume.GetMute(&muted)) && muted;
        list.push_back(session);
    });
    if (!listed) return fail(listed.error());
    return list;
}

Status CoreAudioSessions::set_mute(uint64_t session_id, bool muted) {
    bool found = false;
    HRESULT result = S_OK;
    const Status listed = each_session([&](const std::wstring& instance, IAudioSessionControl2&,
                                           ISimpleAudioVolume& volume) {
        // The walk cannot be stopped from here, so found turns the remaining visits into no-ops.
        if (found || id_for(instance) != session_id) return;
        found = true;
        result = volume.SetMute(muted ? TRUE : FALSE, nullptr);
    });
    if (!listed) return listed;
    // Only the present default output is walked, so an id from a listing made before the default
    // changed also ends here.
    if (!found) return fail("the audio session has ended");
    if (FAILED(result)) return fail("the audio session refused: " + hresult_text(result));
    return {};
}

}  // namespace nelta
