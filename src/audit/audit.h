// Extraction audit files: the switch debug.json and the text files in pdf-audit, both under the
// data directory the caller passes (resolved anew per call). Stores the text as given; never looks
// into it. Runs on the command thread; takes no lock.
//
// debug.json: the audit is on only when it is a JSON object whose member "auditPdfExtract" is the
// boolean true. Audit file: pdf-audit/<fileHash>_<whole seconds since 1970 UTC>.txt holding the
// content's bytes exactly.
#pragma once

#include "platform/base/result.h"

#include <filesystem>
#include <string_view>

namespace audit {

// Reads debug.json on every call; any problem (missing, unreadable, not JSON, not an object, the
// member absent or not exactly true) answers false.
bool is_audit_enabled(const std::filesystem::path& data_dir);

// Writes a new audit file, creating pdf-audit when missing. `file_hash` must be a document
// identity, 64 lowercase hexadecimal characters; anything else is refused before any write, so the
// argument can never steer the path. The file appears whole under its name or not at all; a later
// write in the same second for the same document replaces it.
platform::Status<> write_audit_file(const std::filesystem::path& data_dir, std::string_view file_hash,
                                    std::string_view content);

} // namespace audit
