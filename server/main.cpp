// nelta-server: the local stand-in for the cloud backend, and its admin commands.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/admin.h"
#include "server/options.h"
#include "server/service.h"

namespace {

// libgomp reads OMP_THREAD_LIMIT when it is loaded, which happens before main runs (Tesseract
// links it). Without the limit recognition spins up a thread team per call and is several times
// slower on a small machine, so the process starts itself again with the variable set.
void ensure_single_openmp_thread(char** argv) {
    const char* current = std::getenv("OMP_THREAD_LIMIT");
    if (current && std::strcmp(current, "1") == 0) return;
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
    // If that fails, go on: recognition still works, only slower.
}

int serve(const nelta::server::ServeOptions& options) {
    using namespace nelta::server;
    // Signals are taken by one thread with sigwait, so stopping never runs inside a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    ServiceConfig config{options.anon_key, options.data_dir, options.landing, ConnectionLimits{}};
    config.models_dir = options.models_dir;
    auto service = Service::create(std::move(config));
    if (!service) {
        std::fprintf(stderr, "nelta-server: %s\n", service.error().c_str());
        return 1;
    }
    auto port = (*service)->bind(options.port);
    if (!port) {
        std::fprintf(stderr, "nelta-server: %s\n", port.error().c_str());
        return 1;
    }
    std::atomic<bool> finished{false};
    std::thread stopper([&service, &finished, signals] {
        int received = 0;
        sigwait(&signals, &received);
        // A signal can come before the server has begun listening, when stopping it would do
        // nothing and it would then listen for ever: wait until it listens or has given up.
        while (!finished.load()) {
            if ((*service)->running()) {
                (*service)->stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    (*service)->log("serving " + options.data_dir.string());
    std::printf("nelta-server listening on http://127.0.0.1:%d\n", port.value());
    std::fflush(stdout);
    (*service)->run();
    finished = true;
    // run() also returns if listening fails; wake the stopper so it can be joined.
    ::kill(::getpid(), SIGTERM);
    stopper.join();
    (*service)->log("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ensure_single_openmp_thread(argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto line = nelta::server::parse_command_line(arguments);
    if (!line) {
        std::fprintf(stderr, "nelta-server: %s\n%s", line.error().c_str(), nelta::server::kUsage);
        return 2;
    }
    if (line->help) {
        std::fputs(nelta::server::kUsage, stdout);
        return 0;
    }
    if (line->admin) return nelta::server::run_admin(line->admin_options);
    return serve(line->serve);
}
