#pragma once
// What a running process holds, read from /proc: the files it maps (its
// executable and its libraries, to see which libraries it really loaded) and
// its resident memory.
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace tervanholt::test_support {

// Paths of the mapped files; empty when the process is gone.
std::set<std::string> mapped_files(pid_t pid);

// Those of `files` that only a window needs: GTK, GDK, WebKit and its
// JavaScript engine, the program's desktop module.
std::vector<std::string> window_libraries(const std::set<std::string>& files);

// VmRSS in MiB; 0 when the process is gone.
double resident_mib(pid_t pid);

}  // namespace tervanholt::test_support
