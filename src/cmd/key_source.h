// Where the key comes from when no option gives it: the environment, a key
// file that an environment variable names (a Windows service's), or the
// credential that systemd hands to a unit (LoadCredential=ferrowyn-key:...).
// Neither a file's name nor its content is ever printed.
#pragma once

#include <string>
#include <string_view>

namespace ferrowyn {

// A file whose first line is the key; named by this variable.
inline constexpr const char* kKeyFileVariable = "FERROWYN_KEY_FILE";
// The credential's name under $CREDENTIALS_DIRECTORY.
inline constexpr std::string_view kKeyCredential = "ferrowyn-key";

struct KeySource {
  std::string key;    // empty when no source has one
  std::string error;  // a source that was named could not be read (Chinese, one line)
};

// The key of a key file's text: a UTF-8 byte-order mark, and the white space
// around the first line, are not part of it.
std::string keyOfFileText(std::string_view text);

// For a client given no key by an option or FERROWYN_KEY: the file named by
// FERROWYN_KEY_FILE, else the credential. A key file that is named but
// cannot be read is an error; a credential directory without the credential
// is not (the unit may not have been given one).
KeySource keyFromFiles();

}  // namespace ferrowyn
