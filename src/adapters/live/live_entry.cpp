// The live module's entry point: the table of what it offers (live_module.h).
// Built into echotaps-live.so only, with everything else in it hidden.
#include "adapters/live/live_audio.h"
#include "adapters/live/live_jack.h"
#include "adapters/live/live_module.h"
#include "adapters/live/midi_keys.h"

namespace {

// Designated initializers must keep the order in which LiveApi declares its fields, so a field
// moved there has to move here too.
const adapters::LiveApi kApi = {
    .openAudio = [] { return adapters::LiveAudio::Open(); },
    .devices = [](const adapters::LiveAudio& audio) { return audio.devices(); },
    .find = [](const adapters::LiveAudio& audio, const std::string& filter,
               bool input) { return audio.find(filter, input); },
    .choose = [](const adapters::LiveAudio& audio, const std::string& filter,
                 bool input) { return audio.choose(filter, input); },
    .openCapture = adapters::LiveCapture::Open,
    .openPlayback = adapters::LivePlayback::Open,
    .deviceInput = adapters::MakeDeviceInput,
    .deviceOutput = adapters::MakeDeviceOutput,
    .openMidiKeys = adapters::OpenMidiKeys,
    .listMidiInputs = adapters::ListMidiInputs,
    .choosesJack = [](const adapters::LiveAudio& audio,
                      const std::string& filter) { return audio.choosesJack(filter); },
    .jackRate =
        [](const adapters::LiveAudio& audio) {
          // jack() tries to connect on its first call for a LiveAudio and keeps the outcome, so
          // asking for the rate can itself open the client. 0.0 stands for no client.
          const auto link = audio.jack();
          return link ? link->rate() : 0.0;
        },
    .openJackCycle = adapters::JackCycle::Open,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const adapters::LiveApi* echotaps_live_api(int version, std::size_t size) {
  // Null unless both version and table size match, so a caller must check the result. The size
  // catches a field added or removed while the version number stayed the same.
  return version == adapters::kLiveApiVersion && size == sizeof(adapters::LiveApi) ? &kApi : nullptr;
}
