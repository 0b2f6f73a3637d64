// Status lines that the front ends write around a download, each kept in one place.
#pragma once

namespace brindle {

inline constexpr const char* kFindDeviceLine = "--- Find device ---\r\n\r\n";
inline constexpr const char* kDeviceNotFoundLine = "--- Device not found ---\r\n\r\n";
inline constexpr const char* kDisconnectLine = "--- Disconnect device ---\r\n\r\n";
inline constexpr const char* kDeviceUnplugedLine = "--- Device Unpluged---\r\n\r\n";
inline constexpr const char* kStartLine =
    "\r\n--- Start to transmit Runtime firmware to Brindle device ---\r\n";
inline constexpr const char* kBurnFailLine = "\r\nBurn fail\r\n";
inline constexpr const char* kConfigLengthWrongLine =
    "The Length of SW Configuation in text file is wrong !!\r\n";
// Written before the job's own failure lines when the operator (or a signal) stops a download.
inline constexpr const char* kStoppedByOperatorLine = "Download stopped by the operator\r\n";

}  // namespace brindle
