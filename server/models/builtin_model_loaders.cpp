// The model families compiled into the server, in the order in which the loader registry asks
// them: silero_vad, marblenet_vad, sense_asr, pocket_tts. A family joins this list when its
// loader exists; the order decides which family wins when several can load one path.
#include "engine/runtime/model_loader_registry.h"
#include "models/marblenet_vad/marblenet_vad_loader.h"
#include "models/pocket_tts/pocket_tts_loader.h"
#include "models/sense_asr/sense_asr_loader.h"
#include "models/silero_vad/silero_vad_loader.h"

namespace engine::runtime {

LoaderList make_builtin_model_loaders() {
    return {models::silero_vad::make_silero_vad_loader(), models::marblenet_vad::make_marblenet_vad_loader(),
            community_models::sense_asr::make_sense_asr_loader(), models::pocket_tts::make_pocket_tts_loader()};
}

}  // namespace engine::runtime
