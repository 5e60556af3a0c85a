#pragma once
// The running kernel as uname(2) gives it.
#include <string>

namespace tervanholt::platform {

struct KernelInfo {
  std::string release;  // "6.1.0-18-amd64"; empty when unknown
  std::string machine;  // "x86_64"; empty when unknown
};

KernelInfo kernel_info();

}  // namespace tervanholt::platform
