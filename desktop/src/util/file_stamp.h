// The stamp that names generated files: the transcription command's temporary WAV files and the fallback
// names of exports share one process-wide counter, so two names made in the same millisecond never meet.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

namespace halvane {

// Milliseconds since 1970, "-", and the next value of one process-wide counter (0 first).
std::string file_stamp();

}  // namespace halvane
