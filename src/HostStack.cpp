/*
 * Adapts StackInterface to the HostStack interface by forwarding each call, so callers need only
 * the abstract type. The adapter holds the stack by value, and the caller of openHostStack() owns
 * the returned heap object.
 */
#include "HostStack.h"

#include "StackInterface.h"

namespace {

// The host-stack hand-off over the capture library's "stack" module.
class StackHandOff : public HostStack {
 public:
  StackHandOff(const char *device, bool withTransmit) : stack(device, withTransmit) {}
  void inject(const uint8_t *frame, uint32_t length) override { stack.inject(frame, length); }
  int poll(uint8_t **frame, uint32_t *length) override { return stack.poll(frame, length); }
  const uint8_t *mac() const override { return stack.getMac(); }

 private:
  StackInterface stack;
};

}  // namespace

HostStack *openHostStack(const char *device, bool withTransmit) { return new StackHandOff(device, withTransmit); }
