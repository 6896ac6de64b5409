#pragma once
// Calls off the device commands a thread sends. A card library runs on its caller's thread and
// sends through its own copy of the controller code, so the scope lives here, in the one
// platform library of the process: every copy that asks calledOff() on that thread sees it.
// A plain function and context cross the libraries, never a C++ object of one copy.
namespace platform {

class CallOffScope {
public:
    // Answers whether the work of the scope is called off; asked before each command.
    using Check = bool (*)(const void* context);
    CallOffScope(Check check, const void* context);
    ~CallOffScope();
    CallOffScope(const CallOffScope&) = delete;
    CallOffScope& operator=(const CallOffScope&) = delete;

private:
    friend bool calledOff();
    const Check m_check;
    const void* const m_context;
    const CallOffScope* const m_outer;
};

// Whether the innermost scope of the calling thread says its work is called off; false without
// a scope.
bool calledOff();

// Counts the device commands that came back, from whichever copy of the controller code sent
// them: how a program that ends knows its runs still do something.
void noteCommandDone();
unsigned long long commandsDone();

}  // namespace platform
