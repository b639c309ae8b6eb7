// The texts of the statuses and platform codes: what a method returns as its message, and the
// system's own text of each code. Kept apart from the calls, which only return codes.
#include <cerrno>

#include "platform.hpp"

const char* io_message(int status) {
  switch (status) {
    case kIoDone:
      return nullptr;
    case kIoTimeout:
      return "timeout";
    case kIoClosed:
      return "closed";
    default:
      return "unknown error";
  }
}

namespace {

// Both texts of every code we name: the system's own text, and the short message a method
// returns for it where that differs (null: the text). Short messages are those of the code's
// own layer: socket calls for errno values, lookups for the resolver's codes.
struct ErrorTexts {
  int code;
  const char* text;
  const char* message;
};

// Error numbers of the same meaning share one text.
constexpr ErrorTexts kErrorTexts[] = {
    {EINTR, "Interrupted function call", nullptr},
    {EACCES, "Permission denied", "permission denied"},
    {EFAULT, "Bad address", nullptr},
    {EINVAL, "Invalid argument", nullptr},
    {EMFILE, "Too many open files", nullptr},
    {ENFILE, "Too many open files", nullptr},
    {EAGAIN, "Resource temporarily unavailable", nullptr},
    {EINPROGRESS, "Operation now in progress", nullptr},
    {EALREADY, "Operation already in progress", nullptr},
    {ENOTSOCK, "Socket operation on nonsocket", nullptr},
    {EBADF, "Socket operation on nonsocket", nullptr},
    {EDESTADDRREQ, "Destination address required", nullptr},
    {EMSGSIZE, "Message too long", nullptr},
    {EPROTOTYPE, "Protocol wrong type for socket", nullptr},
    {ENOPROTOOPT, "Bad protocol option", nullptr},
    {EPROTONOSUPPORT, "Protocol not supported", nullptr},
    {ESOCKTNOSUPPORT, "Socket type not supported", nullptr},
    {EOPNOTSUPP, "Operation not supported", nullptr},
    {EPFNOSUPPORT, "Protocol family not supported", nullptr},
    {EAFNOSUPPORT, "Address family not supported by protocol family", nullptr},
    {EADDRINUSE, "Address already in use", "address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address", nullptr},
    {ENETDOWN, "Network is down", nullptr},
    {ENETUNREACH, "Network is unreachable", nullptr},
    {ENETRESET, "Network dropped connection on reset", nullptr},
    {ECONNABORTED, "Software caused connection abort", "closed"},
    {ECONNRESET, "Connection reset by peer", "closed"},
    {ENOBUFS, "No buffer space available", nullptr},
    {ENOMEM, "No buffer space available", nullptr},
    {EISCONN, "Socket is already connected", "already connected"},
    {ENOTCONN, "Socket is not connected", nullptr},
    {ESHUTDOWN, "Cannot send after socket shutdown", nullptr},
    {EPIPE, "Cannot send after socket shutdown", "closed"},
    {ETIMEDOUT, "Connection timed out", "timeout"},
    {ECONNREFUSED, "Connection refused", "connection refused"},
    {EHOSTDOWN, "Host is down", nullptr},
    {EHOSTUNREACH, "No route to host", nullptr},
    {kNotInitialised, "Successful WSAStartup not yet performed", nullptr},
    {kHostNotFound, "Host not found", "host not found"},
    {kTryAgain, "Nonauthoritative host not found", nullptr},
    {kNoRecovery, "Nonrecoverable name lookup error", nullptr},
    {kNoData, "Valid name, no data record of requested type", nullptr},
};

const ErrorTexts* find_error(int code) {
  for (const ErrorTexts& entry : kErrorTexts)
    if (entry.code == code) return &entry;
  return nullptr;
}

bool is_resolver_code(int code) { return code >= kHostNotFound && code <= kNoData; }

// A status's message, or a code's: the short message when the code belongs to the asking
// layer and has one, else the system's text.
const char* layer_message(int code, bool resolver_layer) {
  if (code <= 0) return io_message(code);
  const ErrorTexts* entry = find_error(code);
  if (!entry) return "Unknown error";
  if (entry->message && is_resolver_code(code) == resolver_layer) return entry->message;
  return entry->text;
}

}  // namespace

const char* plat_socket_message(int code) { return layer_message(code, false); }

const char* plat_host_message(int code) { return layer_message(code, true); }

const char* plat_error_text(int code) {
  const ErrorTexts* entry = find_error(code);
  return entry ? entry->text : "Unknown error";
}

const char* plat_io_message(void*, int code) { return plat_socket_message(code); }
