#pragma once

#include "output_stream.h"

#include <memory>

namespace sound {

// The output's backend through the PulseAudio client library's asynchronous API on its threaded
// main loop: for PulseAudio servers, and for PipeWire's where its own library fails. The main
// loop's thread also renders. Corked at rest; an underflow is a glitch; the server's word that
// the stream started is the sound's flow.
std::unique_ptr<StreamBackend> pulseBackend(OutputStream& stream, double sampleRate);

} // namespace sound
