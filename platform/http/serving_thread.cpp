// A serving thread's upkeep, and the connections it closes to make room.
#include "platform/http/serving_thread.h"

namespace platform {

ServingThread::~ServingThread() {
    loop.AbandonAll();
    for (Connections* list : {&active, &idle, &silent}) {
        while (!list->empty()) list->front().close();
    }
    idleCount.store(0, std::memory_order_relaxed);
    // Closing can queue work on the loop again, as TcpTransport::Close does while something waits.
    loop.AbandonAll();
}

std::coroutine_handle<> ServingThread::OnTime() {
    const Clock::time_point now = loop.Now();
    states.Trim();
    task_detail::TrimFrames();
    const bool returning = memoryReturn != nullptr && !memoryReturn->Check(budget, now) &&
                           memoryReturn->Pending(budget);
    // With nothing left to return, work 1.9 s ago arms another round and work 2 s ago does not;
    // the timer then rests until NoteWork.
    if (returning || now - lastWork_ < kUpkeepFor) loop.Arm(*this, now + kUpkeepEvery);
    return {};
}

std::size_t ServingThread::CloseIdlest(std::size_t count, bool silentToo) {
    std::size_t closed = 0;
    // The count spans both lists: of 5, three idle ones closed leave at most two silent.
    for (Connections* list : {&idle, &silent}) {
        if (list == &silent && !silentToo) break;
        for (auto it = list->begin(); it != list->end() && closed < count;) {
            // Steps on before closing, which may unlink the connection from this list.
            Connection& connection = *it++;
            if (connection.CloseIfIdle()) ++closed;
        }
    }
    return closed;
}

}  // namespace platform
