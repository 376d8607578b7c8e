#pragma once
#include <memory>

namespace machine {

class InputJack;
class OutputJack;
class KeySource;
class Pacer;
class ScreenView;

// What is plugged into the machine. Null members mean nothing is connected.
// Only declared here, so that what merely passes a Wiring on does not depend
// on the jacks' and devices' headers; what plugs something in includes its header.
struct Wiring {
  Wiring();
  ~Wiring();
  Wiring(Wiring&&) noexcept;
  Wiring& operator=(Wiring&&) noexcept;

  std::unique_ptr<InputJack> lineIn, micIn;
  std::unique_ptr<OutputJack> lineOut;
  std::unique_ptr<KeySource> keys;
  std::unique_ptr<Pacer> pacer;        // a live device's, or the wall clock's at a terminal
  std::unique_ptr<ScreenView> screen;  // where the text screen is shown, if anywhere
};

}  // namespace machine
