#pragma once
// A message target stands where a window handle would be passed: libraries and threads post or
// send numbered messages to it without knowing who receives them. The programs implement it
// (the dialog layer queues each message onto the GUI thread); a plain C struct so that it can
// cross the card libraries' C entry points unchanged.
#include <cstdint>

extern "C" {

struct MessageTarget {
  void* context;
  // Queues the message and returns at once: nonzero when it was queued, 0 when the target is
  // gone or closed (as a post to a destroyed window fails).
  int (*post)(void* context, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
  // Delivers the message and returns the receiver's answer; 0 when the target is gone or
  // closed before it answered.
  std::intptr_t (*send)(void* context, unsigned message, std::uintptr_t wParam,
                        std::intptr_t lParam);
};

}  // extern "C"

// A target with neither function is "no window": posting to it does nothing.
inline bool messageTargetIsSet(const MessageTarget* target) {
  return target != nullptr && target->post != nullptr && target->send != nullptr;
}

inline int postMessageTo(const MessageTarget* target, unsigned message, std::uintptr_t wParam,
                         std::intptr_t lParam) {
  return messageTargetIsSet(target) ? target->post(target->context, message, wParam, lParam) : 0;
}

inline std::intptr_t sendMessageTo(const MessageTarget* target, unsigned message,
                                   std::uintptr_t wParam, std::intptr_t lParam) {
  return messageTargetIsSet(target) ? target->send(target->context, message, wParam, lParam) : 0;
}
