// The built libBrisel64.so, opened with dlopen and driven through its exports.
#pragma once

#include "brisel/brisel.h"

#include <dlfcn.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace brisel::testing {

struct BriselLibrary {
    void* handle = nullptr;
    decltype(&::viSelectAppType) select_app_type = nullptr;
    decltype(&::viOpenRM) open = nullptr;
    decltype(&::viWrite) write = nullptr;
    decltype(&::viWriteFromFile) write_from_file = nullptr;
    decltype(&::viRead) read = nullptr;
    decltype(&::viGetCommandResult) command_result = nullptr;
    decltype(&::viErrCode) err_code = nullptr;
    decltype(&::viCloseRM) close = nullptr;

    /// Opens the library; its worker starts at once but is not waited for.
    static BriselLibrary load(const char* path = BRISEL64_PATH) {
        BriselLibrary lib;
        lib.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        lib.bind(lib.select_app_type, "viSelectAppType");
        lib.bind(lib.open, "viOpenRM");
        lib.bind(lib.write, "viWrite");
        lib.bind(lib.write_from_file, "viWriteFromFile");
        lib.bind(lib.read, "viRead");
        lib.bind(lib.command_result, "viGetCommandResult");
        lib.bind(lib.err_code, "viErrCode");
        lib.bind(lib.close, "viCloseRM");
        return lib;
    }

    /// Waits until the worker has published its client.
    bool wait_ready(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (err_code() == BriselDllNotReady) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    /// Polls the command result until it is no longer pending; returns the last value.
    int wait_result(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        int result = command_result();
        while (result == BriselCommandPending && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            result = command_result();
        }
        return result;
    }

private:
    template <typename F>
    void bind(F& slot, const char* name) {
        slot = reinterpret_cast<F>(::dlsym(handle, name));
        if (!slot) throw std::runtime_error(std::string("dlsym: ") + name);
    }
};

} // namespace brisel::testing
