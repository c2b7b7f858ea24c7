#include "pemrok/NetworkThread.hpp"

#include <pthread.h>

namespace pemrok {

NetworkThread::NetworkThread()
    : work_(asio::make_work_guard(context_))
    , thread_([this] {
        ::pthread_setname_np(::pthread_self(), "pemrok.network");
        context_.run();
    }) {}

NetworkThread::~NetworkThread() {
    work_.reset();
    // Lingering connections and pending timers would otherwise keep run() busy for seconds.
    context_.stop();
    thread_.join();
}

} // namespace pemrok
