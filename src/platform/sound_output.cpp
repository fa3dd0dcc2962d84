#include "platform/sound_output.h"

namespace nelta {

Result<std::unique_ptr<SoundStream>> SoundOutput::open(int sample_rate) {
    // The sound server's own limit; nothing speaks outside it.
    if (sample_rate < 1 || sample_rate > 384000) return fail("invalid sample rate");
    return open_checked(sample_rate);
}

}  // namespace nelta
