// The OS credential store: secrets kept by service and user name, through the Secret Service
// (libsecret). Knows nothing of what a secret is for. Any thread; every call is a blocking D-Bus
// round trip.
//
// An entry is the item whose attributes "service" and "username" are the given names; its secret
// is stored as UTF-8 text ("text/plain").
#pragma once

#include "platform/base/result.h"

#include <string>
#include <string_view>

namespace platform::credentials {

enum class ErrorKind {
    NoEntry,     // the store answered, and no entry has these names
    Unreachable, // no Secret Service could be reached: the entry cannot be addressed at all
    Failure,     // any other failure of the store, or a secret that is not valid UTF-8
};

struct Error {
    ErrorKind kind;
    std::string text;
};

Result<std::string, Error> read(std::string_view service, std::string_view user);
// Replaces the entry's secret, creating the entry in the default collection when missing.
Status<Error> store(std::string_view service, std::string_view user, std::string_view secret);
Status<Error> remove(std::string_view service, std::string_view user);

} // namespace platform::credentials
