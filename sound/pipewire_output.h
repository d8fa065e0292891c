#pragma once

#include "output_stream.h"

#include <memory>

namespace sound {

// The output's backend as a native PipeWire client: a node that asks for the stream's latency as
// its quantum (256 frames, 5.3 ms at 48 kHz, at first) and renders in the graph's real-time cycle,
// where PipeWire's PulseAudio layer never goes below 768 frames. Inactive at rest. An xrun of our
// node (a cycle of the graph that ran without us) is a glitch. It chooses itself only where the
// server has an audio sink, so that a PipeWire that serves only video leaves the sound to
// PulseAudio: its first try is answered only then.
std::unique_ptr<StreamBackend> pipeWireBackend(OutputStream& stream, double sampleRate);

} // namespace sound
