// The program's exit statuses, with the sysexits.h meanings that
// sendmail-compatible callers read.
#ifndef BRINDLEPORT_DRIVER_EXIT_STATUS_H_
#define BRINDLEPORT_DRIVER_EXIT_STATUS_H_

namespace brindleport {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitReportFailed = 1;    // the report line itself was lost
inline constexpr int kExitUsage = 64;          // EX_USAGE: a command line we do not serve
inline constexpr int kExitDataError = 65;      // EX_DATAERR: the message itself is refused
inline constexpr int kExitNoHost = 68;         // EX_NOHOST
inline constexpr int kExitUnavailable = 69;    // EX_UNAVAILABLE
inline constexpr int kExitSoftware = 70;       // EX_SOFTWARE
inline constexpr int kExitCantCreate = 73;     // EX_CANTCREAT
inline constexpr int kExitIoError = 74;        // EX_IOERR
inline constexpr int kExitProtocol = 76;       // EX_PROTOCOL
inline constexpr int kExitNoPermission = 77;   // EX_NOPERM
inline constexpr int kExitConfig = 78;         // EX_CONFIG

}  // namespace brindleport

#endif  // BRINDLEPORT_DRIVER_EXIT_STATUS_H_
