// The consul agent emulator (tests/emulators/consul_agent) of a whole test binary. The process's
// agent address is read once, before its first lookup: the first call starts the emulator and
// points CONSUL_HTTP_HOST and CONSUL_HTTP_PORT at it, with no host family variable set.
#pragma once

#include <cstdlib>
#include <string>

#include "emulator_process.hpp"

namespace qel_test {

inline EmulatorProcess& process_consul_agent() {
  static auto* e = [] {
    auto* emu = new EmulatorProcess("consul_agent", {});
    ::setenv("CONSUL_HTTP_HOST", "127.0.0.1", 1);
    ::setenv("CONSUL_HTTP_PORT", std::to_string(emu->port()).c_str(), 1);
    ::setenv("CONSUL_HTTP_TIMEOUT", "5000", 1);
    ::unsetenv("MORV_HOST_IP");
    ::unsetenv("MORV_HOST_IPV6");
    return emu;
  }();
  return *e;
}

}  // namespace qel_test
