// The Windows build has no local synthesiser yet (espeak-ng is not built for it, and the system's
// own voices are not wired in): the engine reports that it cannot start, which is the state the
// system voice already handles (the views fall back to the cloud voices).
#include "util/espeak_engine.h"

namespace nelta {

EspeakEngine* EspeakEngine::instance() { return nullptr; }

EspeakOutcome EspeakEngine::synthesize(std::string_view, const EspeakSettings&, const ChunkSink&) {
    return EspeakOutcome::Failed;
}

}  // namespace nelta
