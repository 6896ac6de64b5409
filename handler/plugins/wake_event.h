#pragma once
// A descriptor a thread polls beside its own to be woken when it is told to stop: rung by the
// stopper, emptied before the thread starts again.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

class TWakeEvent {
public:
    TWakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~TWakeEvent() { ::close(m_fd); }
    TWakeEvent(const TWakeEvent&) = delete;
    TWakeEvent& operator=(const TWakeEvent&) = delete;

    int fd() const { return m_fd; }
    void ring() const {
        const std::uint64_t one = 1;
        (void)!::write(m_fd, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t drained = 0;
        while (::read(m_fd, &drained, sizeof drained) > 0) {
        }
    }

private:
    int m_fd;
};
