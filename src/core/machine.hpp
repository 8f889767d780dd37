#pragma once
// What the program asks of the machine it runs on.
#include <algorithm>
#include <thread>

namespace tevlo::machine {

// The logical processors the system reports; 1 when it reports none.
inline unsigned logical_cpus() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace tevlo::machine
