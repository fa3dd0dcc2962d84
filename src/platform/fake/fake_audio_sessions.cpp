/*
 * Keeps a scripted list of playback streams behind one mutex and answers listing and mute calls
 * from it. A test shapes the list and the failures; the code being tested then calls sessions()
 * and set_mute(). A successful mute is written back into the list, so the next listing shows it.
 * Listings are counted and mute calls recorded even when they fail.
 */
#include "platform/fake/fake_audio_sessions.h"

#include <algorithm>

namespace nelta {

void FakeAudioSessions::set_sessions(std::vector<AudioSession> sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
}

void FakeAudioSessions::add_session(AudioSession session) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
}

void FakeAudioSessions::remove_session(uint64_t session_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const AudioSession& s) { return s.id == session_id; });
}

void FakeAudioSessions::fail_listing(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    listing_error_ = std::move(error);
}

// The refusal is kept by id, apart from the list, so it also covers a session added later and
// outlasts set_sessions().
void FakeAudioSessions::refuse_mute(uint64_t session_id) {
    std::lock_guard lock(mutex_);
    refusing_.insert(session_id);
}

std::optional<AudioSession> FakeAudioSessions::session(uint64_t session_id) const {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const AudioSession& s) { return s.id == session_id; });
    if (it == sessions_.end()) return std::nullopt;
    return *it;
}

std::vector<FakeAudioSessions::MuteCall> FakeAudioSessions::mute_calls() const {
    std::lock_guard lock(mutex_);
    return mute_calls_;
}

size_t FakeAudioSessions::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

Result<std::vector<AudioSession>> FakeAudioSessions::sessions() {
    std::lock_guard lock(mutex_);
    ++listings_;
    if (listing_error_) return fail(*listing_error_);
    return sessions_;
}

Status FakeAudioSessions::set_mute(uint64_t session_id, bool muted) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const AudioSession& s) { return s.id == session_id; });
    // Settled before the call is recorded, so the log carries the outcome: muting an ended session
    // 7 is logged as {7, true, false}.
    const bool ok = it != sessions_.end() && !refusing_.count(session_id);
    mute_calls_.push_back({session_id, muted, ok});
    if (it == sessions_.end()) return fail("no such audio session");
    if (!ok) return fail("the audio session refused");
    it->muted = muted;
    return {};
}

}  // namespace nelta
